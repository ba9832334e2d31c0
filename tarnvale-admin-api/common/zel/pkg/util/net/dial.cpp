/*
 * Resolves a host, then tries its addresses in the order the lookup gave them until one connects.
 * Each stage reports its failure as text, and only the connect stage also fills in the caller's
 * error code.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/net/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tarnvale-admin-api/common/zel/pkg/util/net/dns.h"

namespace tadmin::common::zel::pkg::util::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<errors::Result<std::shared_ptr<TcpConn>>> DialTCP(std::string host, std::uint16_t port,
                                                                   boost::system::error_code* connect_error) {
  auto ex = co_await asio::this_coro::executor;
  auto eps = co_await ResolveTCP(host, port);
  if (!eps) co_return errors::Fail(eps.error());
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
  // from the port's.
  auto addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  if (eps->empty()) co_return errors::Fail(fmt::format("dial tcp {}: no such host", addr));
  tcp::socket sock(ex);
  // The error is that of the last address tried.
  auto [ec, ep] = co_await asio::async_connect(sock, *eps, asio::as_tuple(asio::use_awaitable));
  if (ec && connect_error) *connect_error = ec;
  if (ec) co_return errors::Fail(fmt::format("dial tcp {}: connect: {}", addr, ec.message()));
  boost::system::error_code ignored;
  // The result is ignored because the connection works without this option, only with small writes
  // possibly delayed.
  sock.set_option(tcp::no_delay(true), ignored);
  co_return std::make_shared<TcpConn>(std::move(sock));
}

}  // namespace tadmin::common::zel::pkg::util::net
