/*
 * One coroutine accepts connections and gives each socket to a coroutine of its own, which sends
 * back what it reads until a read or write fails. Nothing moves until the io_context passed in
 * runs.
 */
#pragma once
// A local TCP service on 127.0.0.1 for the whole-system tests: it echoes
// every byte on every connection.
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tests {

class EchoService {
 public:
  // Port 0 makes the system pick a free port; Port() reads it back.
  explicit EchoService(boost::asio::io_context& io)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io, Accept(), boost::asio::detached);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> Accept() {
    namespace asio = boost::asio;
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), Echo(std::move(s)), asio::detached);
    }
  }
  static boost::asio::awaitable<void> Echo(boost::asio::ip::tcp::socket s) {
    namespace asio = boost::asio;
    char buf[4096];
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Completes once all n bytes are written or an error comes, so the next read cannot
      // overwrite buf midway.
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tests
