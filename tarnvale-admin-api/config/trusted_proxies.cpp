#include "tarnvale-admin-api/config/trusted_proxies.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "lib/text/trim.h"

namespace tadmin::config {
namespace {

using tv::text::TrimBlanks;

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), and whether it was IPv4.
std::optional<std::pair<std::array<uint8_t, 16>, bool>> ParseIp(std::string_view text) {
  std::string t(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return std::pair{out, true};
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return std::pair{out, false};
  }
  return std::nullopt;
}

// The canonical text of an address, IPv4-mapped IPv6 shown as IPv4.
std::string Canonical(const std::array<uint8_t, 16>& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(a.data(), kMapped, 12) == 0)
    ::inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

std::string_view HostOf(std::string_view peer) {
  if (peer.starts_with('[')) {
    size_t end = peer.find(']');
    return end == std::string_view::npos ? peer : peer.substr(1, end - 1);
  }
  size_t colon = peer.rfind(':');
  if (colon != std::string_view::npos && peer.find(':') == colon) return peer.substr(0, colon);
  return peer;
}

}  // namespace

std::expected<TrustedProxies, std::string> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!TrimBlanks(list).empty()) {
    size_t comma = list.find(',');
    std::string_view entry = TrimBlanks(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    size_t slash = entry.find('/');
    auto ip = ParseIp(entry.substr(0, slash));
    if (!ip) return std::unexpected("\"" + std::string(entry) + "\" is not an address or network");
    Net n;
    n.addr = ip->first;
    n.bits = 128;
    if (slash != std::string_view::npos) {
      std::string_view bits = entry.substr(slash + 1);
      int max = ip->second ? 32 : 128, v = 0;
      bool ok = !bits.empty() && bits.size() <= 3;
      for (char c : bits) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + (c - '0');
      }
      if (!ok || v > max) return std::unexpected("\"" + std::string(entry) + "\" is not an address or network");
      n.bits = ip->second ? 96 + v : v;
    }
    out.nets_.push_back(n);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  auto a = ParseIp(ip);
  if (!a) return false;
  for (const Net& n : nets_) {
    int full = n.bits / 8, rest = n.bits % 8;
    if (std::memcmp(a->first.data(), n.addr.data(), full) != 0) continue;
    if (rest) {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((a->first[full] & mask) != (n.addr[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string TrustedProxies::ClientIp(std::string_view peer, std::string_view forwarded_for,
                                     std::string_view real_ip) const {
  std::string_view host = HostOf(peer);
  auto parsed = ParseIp(host);
  std::string peer_ip = parsed ? Canonical(parsed->first) : std::string(host);
  if (!parsed || !Contains(peer_ip)) return peer_ip;
  for (std::string_view header : {forwarded_for, real_ip}) {
    // Proxies append, so the nearest hop is the rightmost entry.
    std::vector<std::string_view> items;
    for (size_t start = 0;;) {
      size_t comma = header.find(',', start);
      items.push_back(header.substr(start, comma == std::string_view::npos ? header.npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (TrimBlanks(header).empty()) continue;
    for (size_t i = items.size(); i-- > 0;) {
      std::string_view item = TrimBlanks(items[i]);
      if (!ParseIp(item)) break;
      if (i == 0 || !Contains(item)) return std::string(item);
    }
  }
  return peer_ip;
}

}  // namespace tadmin::config
