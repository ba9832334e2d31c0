#pragma once
// Name lookups of the relay client. By default they use the system
// resolver. After SetDefaultDNSAddress every lookup of the relay client asks
// that server itself (over UDP, again over TCP when the answer is cut);
// the rest of the process (database, LDAP) keeps the system resolver.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::util::net {

// "192.0.2.53" -> "192.0.2.53:53", "fd00::1" -> "[fd00::1]:53"; an address
// with a port stays as it is; "" goes back to the system resolver.
void SetDefaultDNSAddress(std::string_view addr);
std::string DefaultDNSAddress();

// IPv4 addresses first. An IP literal is its own answer.
boost::asio::awaitable<errors::Result<std::vector<boost::asio::ip::address>>> LookupIP(std::string host);

boost::asio::awaitable<errors::Result<std::vector<boost::asio::ip::tcp::endpoint>>> ResolveTCP(std::string host,
                                                                                              std::uint16_t port);

// "host:port" ("[v6]:port") to its first address, IPv4 first; `v4only`
// keeps to IPv4 addresses.
boost::asio::awaitable<errors::Result<boost::asio::ip::udp::endpoint>> ResolveUDPAddr(std::string addr, bool v4only);

}  // namespace tadmin::common::zel::pkg::util::net
