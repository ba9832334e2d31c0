#pragma once
// The in-process listener through which HTTP-serving plugins receive work
// connections. Unlike the visitors' listener, a full queue (64) makes the
// hand-over wait rather than drop the connection.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

namespace tadmin::common::zel::pkg::plugin::client {

inline constexpr std::size_t kProxyListenerBacklog = 64;

class Listener {
 public:
  explicit Listener(boost::asio::any_io_executor ex) : ch_(ex, kProxyListenerBacklog) {}

  // Fails with "listener closed" once closed.
  boost::asio::awaitable<util::errors::Result<std::shared_ptr<util::net::Conn>>> Accept();
  // Waits while the queue is full; fails (the connection stays the
  // caller's) when the listener is or becomes closed.
  boost::asio::awaitable<util::errors::Result<void>> PutConn(std::shared_ptr<util::net::Conn> conn);
  void Close() { ch_.close(); }
  util::net::Addr GetAddr() const { return {}; }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<util::net::Conn>)>
      ch_;
};

std::shared_ptr<Listener> NewProxyListener(boost::asio::any_io_executor ex);

}  // namespace tadmin::common::zel::pkg::plugin::client
