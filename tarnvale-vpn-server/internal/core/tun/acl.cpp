/*
 * Filters client packets against the policy: the constructor parses the rules once, and Allows
 * reads destination, protocol and port from the raw bytes and walks the rules in policy order. The
 * first rule that fits decides, and a packet that fits none is refused. A policy without rules
 * lets everything through before the header is even looked at.
 */
#include "tarnvale-vpn-server/internal/core/tun/acl.h"

#include <algorithm>
#include <optional>

#include "lib/model/policy_values.h"

namespace tvpn::internal::core {
namespace {

constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17;

}  // namespace

AccessList::AccessList(const tv::model::Policy& policy) : any_(!policy.Acl.empty()) {
  for (const auto& rule : policy.Acl)
    if (auto net = tv::model::ParseCidr4(rule.IpNet)) rules_.push_back({net->addr, net->mask, rule.Port, rule.Action == "allow"});
  for (const auto& dns : policy.ClientDNS)
    if (auto a = tv::model::DottedIpv4(dns.Ip)) dns_.push_back(*a);
}

bool AccessList::Allows(std::span<const uint8_t> pkt) const {
  if (!any_) return true;
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return false;
  const size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  // Bytes past the total length are not the packet's: the device drops them.
  const size_t len = std::min<size_t>(pkt.size(), (size_t{pkt[2]} << 8) | pkt[3]);
  // The four bytes past the header hold the TCP or UDP ports, so this check keeps the reads at ihl
  // + 2 and ihl + 3 inside the packet.
  if (ihl < 20 || len < ihl + 4) return false;

  const uint32_t dst = (uint32_t{pkt[16]} << 24) | (uint32_t{pkt[17]} << 16) | (uint32_t{pkt[18]} << 8) | pkt[19];
  const uint8_t proto = pkt[9];
  const bool later_fragment = (((pkt[6] & 0x1F) << 8) | pkt[7]) != 0;
  // Only TCP and UDP have ports there; other protocols carry keys, SPIs or
  // anything else in those bytes.
  const bool has_ports = (proto == kTcp || proto == kUdp) && !later_fragment;
  const std::optional<uint16_t> port =
      has_ports ? std::optional<uint16_t>((pkt[ihl + 2] << 8) | pkt[ihl + 3]) : std::nullopt;

  // Tested before the rules, so a deny rule that covers the policy's own DNS server cannot cut off
  // name lookups.
  if (port == 53 && std::find(dns_.begin(), dns_.end(), dst) != dns_.end()) return true;

  for (const auto& rule : rules_) {
    if ((dst & rule.mask) != rule.addr) continue;
    if (rule.port == 0) return rule.allow;
    if (proto == kIcmp) return true;
    if (!port || *port != rule.port) continue;
    return rule.allow;
  }
  return false;
}

}  // namespace tvpn::internal::core
