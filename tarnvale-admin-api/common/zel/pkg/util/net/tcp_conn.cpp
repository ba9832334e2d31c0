/*
 * Formats Asio endpoints as printable addresses and records both ends of a TCP socket when it
 * becomes a connection.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"

namespace tadmin::common::zel::pkg::util::net {

namespace {
Addr Of(std::string network, const boost::asio::ip::address& ip, std::uint16_t port) {
  std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return Addr{std::move(network), host + ":" + std::to_string(port)};
}
}  // namespace

Addr TcpAddr(const boost::asio::ip::tcp::endpoint& ep) { return Of("tcp", ep.address(), ep.port()); }
Addr UdpAddr(const boost::asio::ip::udp::endpoint& ep) { return Of("udp", ep.address(), ep.port()); }

namespace {
Addr EndpointOf(const boost::asio::ip::tcp::socket& s, bool local) {
  boost::system::error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  // A socket that is not connected gives an empty Addr here instead of an exception.
  if (ec) return Addr{};
  return TcpAddr(ep);
}
}  // namespace

// s_ is declared before both addresses and so initialised first; they are read from the socket
// after its move.
TcpConn::TcpConn(boost::asio::ip::tcp::socket socket)
    : s_(std::move(socket)), local_(EndpointOf(s_.Socket(), true)), remote_(EndpointOf(s_.Socket(), false)) {}

}  // namespace tadmin::common::zel::pkg::util::net
