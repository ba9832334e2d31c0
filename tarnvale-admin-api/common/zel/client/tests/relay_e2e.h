#pragma once
// What the end-to-end tests of the relay client share: a service built from
// configuration text with shortened waits, polling for a condition, a
// local TCP echo service and a round trip through it.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/service.h"
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/done_signal.h"

namespace relay_e2e {

namespace asio = boost::asio;
namespace client = tadmin::common::zel::client;
namespace config = tadmin::common::zel::pkg::config;
namespace msg = tadmin::common::zel::pkg::msg;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Its proxies and visitors from the text; one second of every wait lasts
// `second`.
inline std::shared_ptr<client::Service> ServiceFromText(asio::io_context& io, const std::string& text,
                                                        std::chrono::milliseconds second = 1000ms,
                                                        std::function<void(client::ctx::Timing&)> tweak = {}) {
  auto loaded = config::LoadClientConfigFromText(text);
  EXPECT_TRUE(loaded) << loaded.error().What();
  if (!loaded) return nullptr;
  auto found = config::v1::validation::ValidateAllClientConfig(&loaded->common, loaded->proxies, loaded->visitors);
  EXPECT_FALSE(found.error) << found.error->What();
  client::ServiceOptions o;
  o.Common = loaded->common;
  o.ProxyCfgs = loaded->proxies;
  o.VisitorCfgs = loaded->visitors;
  auto timing = std::make_shared<client::ctx::Timing>();
  timing->second = second;
  if (tweak) tweak(*timing);
  o.Timing = timing;
  auto svc = client::Service::NewService(io, std::move(o));
  EXPECT_TRUE(svc);
  return svc ? *svc : nullptr;
}

// Polls until `ok`; the test's overall limit ends a wait that never succeeds.
inline asio::awaitable<void> Until(std::function<bool()> ok) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!ok()) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A local service: echoes what it gets; the first `keep` bytes of each
// connection are also kept (to see a PROXY header). Its connections share
// one strand, for a context run on several threads.
class LocalService {
 public:
  explicit LocalService(asio::io_context& io)
      : acceptor_(asio::make_strand(io), {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(acceptor_.get_executor(), Accept(), asio::detached);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  void Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::vector<std::string> firsts;  // the first read of each connection

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), Echo(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Echo(tcp::socket s) {
    std::vector<char> buf(64 * 1024);
    bool first = true;
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (first) firsts.emplace_back(buf.data(), n);
      first = false;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  tcp::acceptor acceptor_;
};

// A local UDP service: echoes each datagram and keeps its size and the
// sender's port.
class UdpEcho {
 public:
  explicit UdpEcho(asio::io_context& io) : sock_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::uint16_t Port() const { return sock_.local_endpoint().port(); }
  void Close() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }
  std::vector<std::pair<std::size_t, std::uint16_t>> got;  // size, sender's port

 private:
  asio::awaitable<void> Serve() {
    std::vector<char> buf(65536);
    while (true) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec) continue;
      got.emplace_back(n, from.port());
      co_await sock_.async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::ip::udp::socket sock_;
};

// Sends `payload` from `s` to the port on loopback and gives the answer.
inline asio::awaitable<std::string> Ask(asio::ip::udp::socket& s, std::uint16_t port, const std::string& payload) {
  co_await s.async_send_to(asio::buffer(payload), {asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  std::vector<char> buf(65536);
  auto n = co_await s.async_receive(asio::buffer(buf), asio::use_awaitable);
  co_return std::string(buf.data(), n);
}

inline std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Sends `size` bytes through the public port while reading the echo; gives
// the echo's SHA-256 and that of what was sent.
inline asio::awaitable<std::pair<std::string, std::string>> RoundTrip(std::uint16_t port, std::size_t size,
                                                               std::string prefix = {}) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  std::string out = prefix;
  out.reserve(size);
  std::uint32_t x = 2463534242u;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out.push_back(char(x));
  }
  std::string back;
  auto reader = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(64 * 1024);
    while (back.size() < out.size()) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      back.append(buf.data(), n);
    }
  };
  auto done = std::make_shared<msg::DoneSignal>(ex);
  asio::co_spawn(ex, [&, done]() -> asio::awaitable<void> {
    co_await reader();
    done->Close();
  }, asio::detached);
  co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  co_await done->Wait();
  co_return std::pair{Sha256(out), Sha256(back)};
}

}  // namespace relay_e2e
