#pragma once
// The proxies whose forwarding headers are believed, and the client-address
// rule built on them.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tadmin::config {

class TrustedProxies {
 public:
  // Addresses or CIDR networks, IPv4 or IPv6, separated by ","; blanks
  // around entries are ignored. The error names the first bad entry.
  static std::expected<TrustedProxies, std::string> Parse(std::string_view list);

  bool Empty() const { return nets_.empty(); }
  // True when the address text (no port, no brackets) lies in a listed network.
  bool Contains(std::string_view ip) const;

  // The client address of a request: the peer, unless the peer is trusted;
  // then "X-Forwarded-For", then "X-Real-IP", each read right to left,
  // skipping trusted entries (the leftmost one stands when all are); an entry
  // that is no address ends that header. `peer` is "ip:port" or "[ip]:port".
  std::string ClientIp(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip) const;

 private:
  struct Net {
    std::array<uint8_t, 16> addr{};  // IPv4 as ::ffff:a.b.c.d
    int bits = 0;                     // of the 128
  };
  std::vector<Net> nets_;
};

}  // namespace tadmin::config
