/*
 * Queues work connections in a channel: PutConn adds to it, Accept takes from it, and both report
 * a closed channel as the error "listener closed".
 */
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tadmin::common::zel::pkg::plugin::client {

namespace asio = boost::asio;
namespace errors = util::errors;

asio::awaitable<errors::Result<std::shared_ptr<util::net::Conn>>> Listener::Accept() {
  // The tuple form delivers the channel's error as a value, so closing does not throw through the
  // accepting coroutine.
  auto [ec, conn] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errors::Fail("listener closed");
  co_return conn;
}

asio::awaitable<errors::Result<void>> Listener::PutConn(std::shared_ptr<util::net::Conn> conn) {
  // A closed listener is refused before queueing; a close during the wait shows up in ec.
  if (!ch_.is_open()) co_return errors::Fail("listener closed");
  auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::move(conn),
                                      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errors::Fail("listener closed");
  co_return errors::Result<void>{};
}

std::shared_ptr<Listener> NewProxyListener(asio::any_io_executor ex) { return std::make_shared<Listener>(ex); }

}  // namespace tadmin::common::zel::pkg::plugin::client
