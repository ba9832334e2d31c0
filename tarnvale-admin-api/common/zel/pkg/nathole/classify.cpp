/*
 * Judges how a NAT maps a socket from the public addresses seen for it, and gathers the host's own
 * IPv4 addresses. ClassifyNATFeature is a plain comparison of host and port texts.
 * ListLocalIPsForNatHole checks the limit, takes the system's list from ListAllLocalIPs and passes
 * it to LocalIPsForNatHole, which filters without touching the system. Nothing is kept between
 * calls.
 */
#include "tarnvale-admin-api/common/zel/pkg/nathole/classify.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/text/go_quote.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/canonical_host.h"

namespace tadmin::common::zel::pkg::nathole {

namespace ip = boost::asio::ip;

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Two flags are gathered over the whole list and combined at the end, so the order of the entries
// after the base does not change the verdict. For h:1000, h:2001, k:1000 the second sets
// port_changed and the third ip_changed, giving HardNAT with BehaviorBothChanged; equal entries
// give EasyNAT.
errors::Result<NatFeature> ClassifyNATFeature(const std::vector<std::string>& addresses,
                                              const std::vector<std::string>& /*localIPs*/) {
  if (addresses.size() < 2) return errors::Fail("not enough addresses");
  std::string base_host, base_port;
  bool have_base = false, ip_changed = false, port_changed = false;
  for (const auto& addr : addresses) {
    auto split = util::http::SplitHostPort(addr);
    if (!split) return std::unexpected(split.error());
    const auto& [host, port] = *split;
    int number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first non-digit without an error, so the end pointer is compared as
    // well: 80x is refused, not read as 80.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
      return errors::Fail("strconv.Atoi: parsing " + tv::text::GoQuote(port) + ": " +
                          (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    if (!have_base) {
      // Entries without a host are passed over until a base is found; after that an empty host
      // counts as a changed IP.
      if (host.empty()) continue;
      base_host = host;
      base_port = port;
      have_base = true;
      continue;
    }
    if (host != base_host) ip_changed = true;
    if (port != base_port) port_changed = true;
  }
  NatFeature f;
  f.NatType = ip_changed || port_changed ? HardNAT : EasyNAT;
  if (ip_changed && port_changed) {
    f.Behavior = BehaviorBothChanged;
  } else if (ip_changed) {
    f.Behavior = BehaviorIPChanged;
  } else if (port_changed) {
    f.Behavior = BehaviorPortChanged;
  } else {
    f.Behavior = BehaviorNoChange;
  }
  return f;
}

errors::Result<std::vector<ip::address>> ListAllLocalIPs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errors::Fail(std::string("route ip+net: ") + std::strerror(errno));
  std::vector<ip::address> out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.push_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, b.size());
      out.push_back(ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> LocalIPsForNatHole(const std::vector<ip::address>& all, int maxItems) {
  std::vector<std::string> out;
  for (const auto& a : all) {
    // The limit counts kept addresses, so a skipped loopback entry uses up no place; a limit of
    // zero or less gives an empty list.
    if (static_cast<int>(out.size()) >= maxItems) break;
    ip::address_v4 v4;
    if (a.is_v4()) {
      v4 = a.to_v4();
    } else if (a.to_v6().is_v4_mapped()) {
      v4 = ip::make_address_v4(ip::v4_mapped, a.to_v6());
    } else {
      continue;
    }
    // to_uint puts the first octet in the top byte, so the shifts below leave just the network
    // prefix to compare.
    auto n = v4.to_uint();
    bool link_local_unicast = (n >> 16) == 0xA9FE;         // 169.254.0.0/16
    bool link_local_multicast = (n >> 8) == 0xE00000;      // 224.0.0.0/24
    if (v4.is_loopback() || link_local_unicast || link_local_multicast) continue;
    out.push_back(v4.to_string());
  }
  return out;
}

errors::Result<std::vector<std::string>> ListLocalIPsForNatHole(int maxItems) {
  if (maxItems <= 0) return errors::Fail("maxItems must be greater than 0");
  auto all = ListAllLocalIPs();
  if (!all) return std::unexpected(all.error());
  return LocalIPsForNatHole(*all, maxItems);
}

}  // namespace tadmin::common::zel::pkg::nathole
