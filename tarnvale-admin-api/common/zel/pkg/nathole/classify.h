#pragma once
// How a NAT maps one local UDP socket, judged from the public addresses
// that STUN servers reported for it, and the host's own addresses that a
// peer on the same network may reach directly.
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::nathole {

namespace errors = util::errors;

inline constexpr std::string_view EasyNAT = "EasyNAT";
inline constexpr std::string_view HardNAT = "HardNAT";
inline constexpr std::string_view BehaviorNoChange = "BehaviorNoChange";
inline constexpr std::string_view BehaviorIPChanged = "BehaviorIPChanged";
inline constexpr std::string_view BehaviorPortChanged = "BehaviorPortChanged";
inline constexpr std::string_view BehaviorBothChanged = "BehaviorBothChanged";

struct NatFeature {
  std::string NatType;
  std::string Behavior;
};

// Compares every address with the first one that has a host: another host
// means "IP changed", another port text (not number) "port changed".
errors::Result<NatFeature> ClassifyNATFeature(const std::vector<std::string>& addresses,
                                              const std::vector<std::string>& localIPs);

// Every interface address of the host, in the system's order.
errors::Result<std::vector<boost::asio::ip::address>> ListAllLocalIPs();

// The host's IPv4 addresses other than loopback and link-local ones, at
// most maxItems of them.
errors::Result<std::vector<std::string>> ListLocalIPsForNatHole(int maxItems);

// The filter of ListLocalIPsForNatHole over a given list.
std::vector<std::string> LocalIPsForNatHole(const std::vector<boost::asio::ip::address>& all, int maxItems);

// "ip:port", the IP in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& ip, int port);

}  // namespace tadmin::common::zel::pkg::nathole
