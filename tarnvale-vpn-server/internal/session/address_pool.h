#pragma once
// The tunnel address pool: which addresses are in use, a round-robin scan
// cursor, and the address records that make addresses sticky per device
// and per account.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tvpn::config {
struct Settings;
}

namespace tvpn::internal::session {

class Session;

struct IpPoolConfig {
  uint32_t Ipv4Gateway = 0;
  uint32_t Ipv4Mask = 0;      // e.g. 255.255.240.0 for a /20
  uint32_t Ipv4Network = 0;   // network address of VPN_IPV4_CIDR
  uint32_t IpLongMin = 0;     // VPN_IPV4_START
  uint32_t IpLongMax = 0;     // VPN_IPV4_END
};

uint32_t Ip2long(const std::string& dotted);  // 0 for text that is no IPv4 address
std::optional<uint32_t> ParseIpv4(const std::string& dotted);
std::string Long2ip(uint32_t n);

// Builds the pool from the settings and empties the set in use; the error
// is the text start-up prints.
std::expected<void, std::string> BuildIpPool(const config::Settings& s);
// Start-up form: on bad settings prints the text and exits with status 1.
void RebuildIpPool();
const IpPoolConfig& IpPool();

// An address for the session's tunnel, or none. Allocations are serialised
// across the process; the store calls run on the worker pool.
boost::asio::awaitable<std::optional<uint32_t>> AcquireIp(const Session& sess);
boost::asio::awaitable<void> ReleaseIp(uint32_t ip);

// Addresses marked in use by live connections.
std::size_t IpActiveCount();
bool IpInUse(uint32_t ip);

}  // namespace tvpn::internal::session
