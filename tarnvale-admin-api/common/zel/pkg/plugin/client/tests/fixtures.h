#pragma once
// What the plugin tests share: a loopback port that hands its connections
// to a plugin as work connections, and a small origin server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <filesystem>

#include "lib/http/raw_connection.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/tcp_conn.h"

namespace plugin_test {

namespace asio = boost::asio;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace pc = tadmin::common::zel::pkg::plugin::client;
namespace net = tadmin::common::zel::pkg::util::net;
using tcp = asio::ip::tcp;

// Closes an acceptor on the executor its accept loop runs on, and waits.
template <class Acceptor>
void CloseOnItsExecutor(Acceptor& a) {
  asio::post(a.get_executor(), asio::use_future([&a] {
    boost::system::error_code ec;
    a.close(ec);
  })).get();
}

// A loopback port whose every connection goes to the plugin's Handle, as
// the proxy hands over a work connection. The accept loop owns what it
// uses and runs on a strand that the destructor closes on: a loop that an
// I/O thread resumes after the test has let go of the port touches no
// freed memory.
class PluginPort {
 public:
  PluginPort(asio::io_context& io, std::shared_ptr<pc::Plugin> plugin, pc::ExtraInfo extra = {})
      : state_(std::make_shared<State>(io, std::move(plugin), std::move(extra))) {
    asio::co_spawn(state_->acceptor.get_executor(), Loop(state_), asio::detached);
  }
  ~PluginPort() {
    CloseOnItsExecutor(state_->acceptor);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }
  int Port() const { return state_->port; }

 private:
  struct State {
    State(asio::io_context& io, std::shared_ptr<pc::Plugin> p, pc::ExtraInfo e)
        : io(io),
          acceptor(asio::make_strand(io), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          port(acceptor.local_endpoint().port()),
          plugin(std::move(p)),
          extra(std::move(e)) {}
    asio::io_context& io;
    tcp::acceptor acceptor;
    int port;
    std::shared_ptr<pc::Plugin> plugin;
    pc::ExtraInfo extra;
  };

  static asio::awaitable<void> Loop(std::shared_ptr<State> s) {
    while (true) {
      // Each work connection on a strand of its own, as the proxy runs them.
      auto strand = asio::make_strand(s->io);
      auto [ec, sock] = co_await s->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = std::make_shared<net::TcpConn>(std::move(sock));
      auto handled = s->plugin->Handle({}, conn, conn, s->extra);
      asio::co_spawn(strand, std::move(handled), asio::detached);
    }
  }
  std::shared_ptr<State> state_;
};

// The target behind the proxies: answers every GET with its path.
struct Origin {
  explicit Origin(asio::io_context& io) {
    auto router = std::make_shared<tv::http::Router>();
    router->HandlePrefix({"GET"}, "/", [](tv::http::Context& c) -> asio::awaitable<void> {
      c.res.body = "origin saw " + c.req.path;
      co_return;
    });
    server = std::move(*tv::http::Server::Listen(io, "127.0.0.1:0", router, {}));
    server->Start([](std::string) {});
  }
  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server->Port()) + std::string(path); }
  std::unique_ptr<tv::http::Server> server;
};

template <class T>
inline std::shared_ptr<pc::Plugin> MakePlugin(asio::io_context& io, std::string_view type, T opts) {
  opts.Type = std::string(type);
  auto p = pc::Create(io.get_executor(), type, &opts);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().What());
  return p ? *p : nullptr;
}

// Sends `request`, then reads until the server closes.
inline std::string Exchange(int port, std::string_view request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string got;
  boost::system::error_code ec;
  std::array<char, 4096> buf;
  while (!ec) {
    auto n = s.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
  }
  return got;
}

// The backend of the reverse proxies: answers with the request's path and
// headers, one "name: value" line each; /ws switches protocols and echoes.
struct Echo {
  Echo(asio::io_context& io, const std::filesystem::path* cert_dir = nullptr) {
    auto router = std::make_shared<tv::http::Router>();
    router->RedirectUncleanPaths(false);
    router->UseForAll([](tv::http::Context& c) -> asio::awaitable<void> {
      c.Abort();
      if (c.req.path == "/ws") {
        c.res.status = 101;
        c.res.headers.Set("Connection", "Upgrade");
        c.res.headers.Set("Upgrade", c.req.headers.Get("Upgrade"));
        auto raw = co_await c.TakeOver();
        if (!raw) co_return;
        auto s = (*raw)->plain;
        std::array<char, 64> buf;
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (!ec) co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        s->close();
        co_return;
      }
      std::string body = "path: " + c.req.target + "\nremote: " + c.req.remote_addr + "\n";
      for (const auto& f : c.req.headers.Fields()) body += f.name + ": " + f.value + "\n";
      c.res.body = body;
    });
    tv::http::ServerOptions opt;
    if (cert_dir) {
      tv::http::TlsOptions tls;
      std::string cert = (*cert_dir / "backend.pem").string(), key = (*cert_dir / "backend.key").string();
      tls.select_certificate = [cert, key](SSL* ssl, std::string_view) {
        return SSL_use_certificate_chain_file(ssl, cert.c_str()) == 1 &&
               SSL_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM) == 1;
      };
      opt.tls = tls;
    }
    server = std::move(*tv::http::Server::Listen(io, "127.0.0.1:0", router, opt));
    server->Start([](std::string) {});
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server->Port()); }
  std::unique_ptr<tv::http::Server> server;
};

// A stream service that answers each connection's first read with
// `prefix` and what it read, then closes. Like PluginPort, its loop owns
// its state and is closed on its strand.
template <class Protocol>
struct OneEchoOn {
  OneEchoOn(asio::io_context& io, typename Protocol::endpoint ep, std::string prefix = {})
      : state(std::make_shared<State>(io, ep, std::move(prefix))) {
    asio::co_spawn(state->acceptor.get_executor(), Serve(state), asio::detached);
  }
  ~OneEchoOn() {
    CloseOnItsExecutor(state->acceptor);
  }
  struct State {
    State(asio::io_context& io, typename Protocol::endpoint ep, std::string p)
        : acceptor(asio::make_strand(io), ep), local(acceptor.local_endpoint()), prefix(std::move(p)) {}
    typename Protocol::acceptor acceptor;
    typename Protocol::endpoint local;
    std::string prefix;
  };
  static asio::awaitable<void> Serve(std::shared_ptr<State> st) {
    while (true) {
      auto [ec, s] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::array<char, 256> buf;
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      std::string out = st->prefix + std::string(buf.data(), n);
      co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    }
  }
  std::shared_ptr<State> state;
};

struct OneEcho : OneEchoOn<tcp> {
  explicit OneEcho(asio::io_context& io) : OneEchoOn(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(state->local.port()); }
};

}  // namespace plugin_test
