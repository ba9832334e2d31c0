#pragma once
// The policy's destination access list, applied to packets from the client.
#include <cstdint>
#include <span>

#include "tarnvale-vpn-server/internal/model/policy.h"

namespace tvpn::internal::core {

// True when the IPv4 packet may pass. With rules present, a packet that is
// not a well-formed IPv4 header (plus four bytes past it) is refused; a
// non-first fragment carries no ports, so only port-less rules and ICMP
// pass it.
bool aclCheck(const model::Policy& policy, std::span<const uint8_t> packet);

}  // namespace tvpn::internal::core
