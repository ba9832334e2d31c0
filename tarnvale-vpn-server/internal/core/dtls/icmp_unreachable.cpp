/*
 * Builds and sends the ICMP answer that a closed UDP port would give. LocalTowards supplies an
 * address to quote as the datagram's destination, OpenIcmpSender the raw sockets, and
 * SendPortUnreachable picks the IPv4 or IPv6 form from the two endpoints. The message quotes
 * made-up IP and UDP headers, not bytes of the client's datagram.
 */
#include "tarnvale-vpn-server/internal/core/dtls/icmp_unreachable.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tvpn::internal::core {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Ones'-complement sum over big-endian 16-bit words; an odd last byte counts as the high half of a
// word. The checksum field itself must still be zero when this runs.
uint16_t Checksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// An IPv6 socket reports an IPv4 peer as ::ffff:a.b.c.d; unwrapped, it gets the IPv4 message.
asio::ip::address Plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::optional<udp::endpoint> LocalTowards(const udp::endpoint& peer, uint16_t port) {
  const int fd = ::socket(peer.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  // Connecting a UDP socket sends nothing; it only makes the kernel choose the route and source
  // address, which getsockname then reads.
  const bool ok = ::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0 &&
                  ::getsockname(fd, local.data(), &len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  local.resize(len);
  // The probe socket had a port of its own, so the listener's replaces it.
  local.port(port);
  return local;
}

int OpenIcmpSender(int family) {
  const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6});
  if (fd < 0) return -1;
  // Send-only: nothing is ever read from it.
  sock_filter none[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  sock_fprog prog{1, none};
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
  int zero = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero);
  return fd;
}

void SendPortUnreachable(int raw4, int raw6, const udp::endpoint& peer, const udp::endpoint& local) {
  const auto from = Plain(peer.address()), to = Plain(local.address());
  if (from.is_v4() != to.is_v4()) return;
  if (from.is_v4()) {
    if (raw4 < 0) return;
    // ICMP header, quoted IPv4 header and quoted UDP header, 36 bytes; type 3, code 3 is port
    // unreachable. Fields not set below stay zero.
    uint8_t m[8 + 20 + 8] = {3, 3};
    uint8_t* ip = m + 8;
    ip[0] = 0x45;
    // The quoted lengths describe a datagram without payload: 28 bytes in all, 8 of them UDP.
    Put16(ip + 2, 20 + 8);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    const auto src = from.to_v4().to_bytes(), dst = to.to_v4().to_bytes();
    std::memcpy(ip + 12, src.data(), 4);
    std::memcpy(ip + 16, dst.data(), 4);
    Put16(ip + 10, Checksum(ip, 20));
    uint8_t* udp = ip + 20;
    Put16(udp, peer.port());
    Put16(udp + 2, local.port());
    Put16(udp + 4, 8);
    // Must come last, since this sum also covers the quoted headers and their finished IP
    // checksum.
    Put16(m + 2, Checksum(m, sizeof m));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, src.data(), 4);
    (void)::sendto(raw4, m, sizeof m, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return;
  }
  if (raw6 < 0) return;
  uint8_t m[8 + 40 + 8] = {1, 4};  // the system fills in the ICMPv6 checksum
  uint8_t* ip = m + 8;
  ip[0] = 0x60;
  Put16(ip + 4, 8);
  ip[6] = IPPROTO_UDP;
  ip[7] = 64;
  const auto src = from.to_v6().to_bytes(), dst = to.to_v6().to_bytes();
  std::memcpy(ip + 8, src.data(), 16);
  std::memcpy(ip + 24, dst.data(), 16);
  uint8_t* udp = ip + 40;
  Put16(udp, peer.port());
  Put16(udp + 2, local.port());
  Put16(udp + 4, 8);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, src.data(), 16);
  (void)::sendto(raw6, m, sizeof m, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

}  // namespace tvpn::internal::core
