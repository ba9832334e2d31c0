/*
 * Forwards loopback TCP connections to a target port and holds back what the server sends by an
 * adjustable delay. Accept pairs each client with a server connection and starts three coroutines
 * on it: one passes client bytes on at once, one stamps server bytes with a due time and queues
 * them, and one sends them when due. They share the Pair, which lives until the last of them ends.
 */
#include "lib/testkit/delay_proxy.h"

#include <atomic>
#include <deque>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/testkit/io_thread.h"

namespace tv::testkit {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of being thrown, so a closed socket simply
// ends a loop.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One client and its server connection. Everything runs on the proxy's one
// I/O thread, so the queue needs no lock.
struct Pair : std::enable_shared_from_this<Pair> {
  Pair(tcp::socket c, asio::io_context& io) : client(std::move(c)), server(io), wake(io) {}
  tcp::socket client, server;
  asio::steady_timer wake;
  std::deque<std::pair<Clock::time_point, std::string>> due;  // from the server, oldest first
  bool closed = false;

  // Closing the sockets makes pending reads and writes in the other coroutines fail, and
  // cancelling wake lets an idle writer see closed. Later calls do nothing.
  void Close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    client.close(ec);
    server.close(ec);
    wake.cancel();
  }
};

asio::awaitable<void> Upstream(std::shared_ptr<Pair> p) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await p->client.async_read_some(asio::buffer(buf), kAwait);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(p->server, asio::buffer(buf.data(), n), kAwait);
    if (wec) break;
  }
  p->Close();
}

// Reading goes on while earlier chunks wait, so the delay adds latency without adding up: at 50
// ms, chunks arriving at 0 and 10 are due at 50 and 60.
asio::awaitable<void> ReadDownstream(std::shared_ptr<Pair> p, const std::atomic<int64_t>* delay_ms) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await p->server.async_read_some(asio::buffer(buf), kAwait);
    if (ec) break;
    p->due.emplace_back(Clock::now() + std::chrono::milliseconds(delay_ms->load()), buf.substr(0, n));
    p->wake.cancel();
  }
  // What the server sent before it closed still goes out, then the client closes.
  p->due.emplace_back(Clock::time_point{}, std::string());
  p->wake.cancel();
}

asio::awaitable<void> WriteDownstream(std::shared_ptr<Pair> p) {
  while (!p->closed) {
    if (p->due.empty()) {
      p->wake.expires_at(Clock::time_point::max());
      // Cancellation is the normal way out of this wait, so its error is ignored and the loop
      // checks closed and the queue again.
      co_await p->wake.async_wait(kAwait);
      continue;
    }
    auto [at, bytes] = std::move(p->due.front());
    p->due.pop_front();
    // A real chunk is never empty, because a successful read returns at least one byte.
    if (at == Clock::time_point{} && bytes.empty()) break;  // the server closed
    if (at > Clock::now()) {
      // A timer of its own, since wake is cancelled by each arriving chunk and would cut the delay
      // short.
      asio::steady_timer t(p->client.get_executor(), at);
      co_await t.async_wait(kAwait);
    }
    auto [ec, n] = co_await asio::async_write(p->client, asio::buffer(bytes), kAwait);
    if (ec) break;
  }
  p->Close();
}

}  // namespace

struct DelayProxy::Impl {
  // Declared first so that it exists before the acceptor built on it and is destroyed after it.
  IoThread io{1};
  tcp::acceptor acceptor{io.io()};
  uint16_t target = 0;
  std::atomic<int64_t> delay_ms{0};
  std::atomic<int> accepted{0};

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, client] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      // Counted before the server connection is tried, so clients whose connection to the target
      // fails are included.
      ++accepted;
      auto p = std::make_shared<Pair>(std::move(client), io.io());
      auto [cec] = co_await p->server.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target), kAwait);
      if (cec) {
        p->Close();
        continue;
      }
      p->client.set_option(tcp::no_delay(true));
      p->server.set_option(tcp::no_delay(true));
      asio::co_spawn(io.io(), Upstream(p), asio::detached);
      asio::co_spawn(io.io(), ReadDownstream(p, &delay_ms), asio::detached);
      asio::co_spawn(io.io(), WriteDownstream(p), asio::detached);
    }
  }
};

DelayProxy::DelayProxy(uint16_t target_port, std::chrono::milliseconds delay) : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->delay_ms = delay.count();
  // Port 0 lets the system pick a free port, which port() reports.
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io.io(), impl_->Accept(), asio::detached);
}

DelayProxy::~DelayProxy() {
  // Stopping the I/O thread drops every connection's coroutines and sockets.
  impl_->io.Stop();
}

uint16_t DelayProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

// Chunks already queued keep their due time. After a cut from 100 to 0 ms, new chunks still wait
// behind older ones, so byte order holds.
void DelayProxy::SetDelay(std::chrono::milliseconds delay) { impl_->delay_ms = delay.count(); }

int DelayProxy::accepted() const { return impl_->accepted.load(); }

}  // namespace tv::testkit
