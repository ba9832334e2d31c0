/*
 * Walks the host's interface addresses in the order getifaddrs lists them and returns the first
 * private IPv4 one as dotted text. AsIpv4 gives addresses in host byte order for the range tests,
 * and they go back to network order for printing. A failed listing returns the system's error
 * text.
 */
#include "tarnvale-vpn-server/internal/utils/internal_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace tvpn::internal::utils {
namespace {

bool IsPrivate(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168);
}

// IPv4 in either form: AF_INET, or an IPv4-mapped IPv6 address.
bool AsIpv4(const sockaddr* sa, uint32_t* out) {
  if (sa->sa_family == AF_INET) {
    *out = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    std::memcpy(out, a6.s6_addr + 12, 4);
    *out = ntohl(*out);
    return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> GetInternalIp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // getifaddrs may leave either pointer null.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    uint32_t a = 0;
    if (!AsIpv4(i->ifa_addr, &a) || (a >> 24) == 127) continue;
    if (!IsPrivate(a)) continue;
    in_addr in{htonl(a)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in, buf, sizeof buf);
    found = buf;
  }
  freeifaddrs(list);
  if (found.empty()) return std::unexpected(std::string("no internal IP address found"));
  return found;
}

}  // namespace tvpn::internal::utils
