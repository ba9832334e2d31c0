/*
 * Holds the parts of the message records that need real code: normalising IP text, reading a
 * record's static name and type byte through the variant, and decoding a UDP endpoint. The
 * endpoint decoder gathers its fields first and runs the address through CanonicalIP last.
 */
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"

#include <arpa/inet.h>

namespace tadmin::common::zel::pkg::msg {

std::optional<std::string> CanonicalIP(std::string_view text) {
  if (text.empty()) return std::string();
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) return std::string(inet_ntop(AF_INET, v4, buf, sizeof buf));
  unsigned char v6[16];
  if (inet_pton(AF_INET6, s.c_str(), v6) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, v6)) return std::string(inet_ntop(AF_INET, v6 + 12, buf, sizeof buf));
  return std::string(inet_ntop(AF_INET6, v6, buf, sizeof buf));
}

std::string_view TypeName(const Message& m) {
  // r is a const reference, so decay_t is needed to reach the record's static members.
  return std::visit([](const auto& r) { return std::string_view(std::decay_t<decltype(r)>::kJsonName); }, m);
}

char TypeByte(const Message& m) {
  return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kTypeByte; }, m);
}

}  // namespace tadmin::common::zel::pkg::msg

namespace tadmin::common::zel::pkg::util::jsonx {

void Codec<msg::UdpAddr>::Decode(const Value& j, msg::UdpAddr& v, DecodeContext& cx) {
  if (j.kind == Value::Kind::kNull) return;
  if (j.kind != Value::Kind::kObject) return cx.TypeError(j.KindName(), TypeName());
  // Starts from the current address, so a body without "IP" keeps it.
  std::string ip = v.IP;
  // The address text goes through its own reader so that a bad one fails.
  std::vector<detail::Slot> slots;
  detail::SlotCollector sc{slots};
  sc("IP", ip);
  sc("Port", v.Port);
  sc("Zone", v.Zone);
  auto prev = cx.EnterStruct("UDPAddr");
  for (const auto& [k, item] : j.members) {
    const detail::Slot* s = detail::FindSlot(slots, k);
    if (!s) {
      if (cx.Strict()) cx.UnknownField(k);
      continue;
    }
    cx.PushField(s->key);
    s->decode(item, s->target, cx);
    cx.PopField();
  }
  cx.LeaveStruct(prev);
  // On a bad address v.IP keeps its old value, but Port and Zone may already have changed.
  auto canonical = msg::CanonicalIP(ip);
  if (!canonical) return cx.SaveError("invalid IP address: " + ip);
  v.IP = *canonical;
}

}  // namespace tadmin::common::zel::pkg::util::jsonx
