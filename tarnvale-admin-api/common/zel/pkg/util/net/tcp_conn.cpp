#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"

namespace tadmin::common::zel::pkg::util::net {

Addr TcpAddr(const boost::asio::ip::tcp::endpoint& ep) {
  auto ip = ep.address();
  std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return Addr{"tcp", host + ":" + std::to_string(ep.port())};
}

namespace {
Addr EndpointOf(const boost::asio::ip::tcp::socket& s, bool local) {
  boost::system::error_code ec;
  auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
  if (ec) return Addr{};
  return TcpAddr(ep);
}
}  // namespace

TcpConn::TcpConn(boost::asio::ip::tcp::socket socket)
    : s_(std::move(socket)), local_(EndpointOf(s_.Socket(), true)), remote_(EndpointOf(s_.Socket(), false)) {}

}  // namespace tadmin::common::zel::pkg::util::net
