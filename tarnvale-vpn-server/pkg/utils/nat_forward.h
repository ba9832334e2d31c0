#pragma once
// IPv4 forwarding and the NAT and forward rules of the tunnel pool.
#include <expected>
#include <string>

namespace tvpn::pkg::utils {

// Enables IPv4 forwarding; when VPN_IPTABLES_NAT is on, inserts at the top,
// unless present, the pool's MASQUERADE rule on VPN_IPV4_MASTER and FORWARD
// accept rules for packets from and to the pool. Rules are never removed, so
// a restart adds nothing.
std::expected<void, std::string> NatForwardSetting();

}  // namespace tvpn::pkg::utils
