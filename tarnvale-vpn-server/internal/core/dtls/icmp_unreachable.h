#pragma once
// Hand-built ICMP port-unreachable answers for the DTLS port: what makes a
// client drop a channel whose tunnel has ended and start a new handshake.
#include <cstdint>
#include <optional>

#include <boost/asio/ip/udp.hpp>

namespace tvpn::internal::core {

// The address this host sends from towards `peer`, with the listener's port.
std::optional<boost::asio::ip::udp::endpoint> LocalTowards(const boost::asio::ip::udp::endpoint& peer, uint16_t port);

// A send-only raw socket for the answers of one family (AF_INET or
// AF_INET6); -1 without the right to one.
int OpenIcmpSender(int family);

// An ICMP port-unreachable for a datagram from `peer` to `local`, quoting the
// headers the client's system matches it to its socket by.
void SendPortUnreachable(int raw4, int raw6, const boost::asio::ip::udp::endpoint& peer,
                         const boost::asio::ip::udp::endpoint& local);

}  // namespace tvpn::internal::core
