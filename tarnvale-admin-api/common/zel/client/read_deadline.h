#pragma once
// Reading one control message with a time limit: past the limit, or once
// the service stops, the connection is closed and the read fails.
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/context.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/conn.h"

namespace tadmin::common::zel::client {

inline constexpr std::string_view kErrIOTimeout = "i/o timeout";

// Awaits read() (a read of `conn`) under the limit; gives its result, or
// the time-out or the stop as the error.
template <class Read>
auto WithReadDeadline(const ctx::Context& c, std::shared_ptr<pkg::util::net::Conn> conn, ctx::Duration limit,
                      Read read) -> decltype(read()) {
  namespace asio = boost::asio;
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false, expired = false, stopped = false;
  };
  auto st = std::make_shared<State>(c.Executor());
  st->timer.expires_after(limit);
  st->timer.async_wait([st, conn](boost::system::error_code ec) {
    if (ec || st->done) return;
    st->expired = true;
    conn->Close();
  });
  auto sub = c.Done().Subscribe([st, conn, ex = c.Executor()] {
    asio::post(ex, [st, conn] {
      if (st->done) return;
      st->stopped = true;
      conn->Close();
    });
  });
  auto r = co_await read();
  st->done = true;
  st->timer.cancel();
  if (st->expired) co_return pkg::util::errors::Fail(std::string(kErrIOTimeout));
  if (st->stopped) co_return pkg::util::errors::Fail(pkg::util::errors::Canceled());
  co_return r;
}

template <pkg::msg::MessageRecord T>
boost::asio::awaitable<pkg::util::errors::Result<void>> ReadMsgWithDeadline(const ctx::Context& c,
                                                                          std::shared_ptr<pkg::util::net::Conn> conn,
                                                                          ctx::Duration limit, T& out) {
  co_return co_await WithReadDeadline(c, conn, limit, [&] { return pkg::msg::ReadMsgInto(*conn, out); });
}

// A message of any type.
inline boost::asio::awaitable<pkg::util::errors::Result<pkg::msg::Message>> ReadAnyMsgWithDeadline(
    const ctx::Context& c, std::shared_ptr<pkg::util::net::Conn> conn, ctx::Duration limit) {
  co_return co_await WithReadDeadline(c, conn, limit, [&] { return pkg::msg::ReadMsg(*conn); });
}

}  // namespace tadmin::common::zel::client
