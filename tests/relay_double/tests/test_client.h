#pragma once
// The client side of the relay double tests, built from the relay client's
// own packages: dialling over TCP or TLS, the login message, a time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/auth/setter.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/asio_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ssl_context.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/tcp_stream.h"

namespace relay_double_test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace auth = tadmin::common::zel::pkg::auth;
namespace msg = tadmin::common::zel::pkg::msg;
namespace errors = tadmin::common::zel::pkg::util::errors;
namespace stream = tadmin::common::zel::pkg::util::stream;
namespace transport = tadmin::common::zel::pkg::transport;
using tcp = asio::ip::tcp;
using TlsStream = transport::AsioStream<ssl::stream<tcp::socket>>;

// Runs the test body with an overall limit, so that a hang fails instead.
inline void RunTest(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
    io.stop();
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(finished) << "the exchange did not complete";
}

// Runs the body, then the io_context until it has nothing left to do: a
// task of the client that outlives its stop keeps it from ending.
inline void RunToEnd(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run_for(limit);
  EXPECT_TRUE(finished) << "the exchange did not complete";
  EXPECT_TRUE(io.stopped()) << "work was left after the service stopped";
}

inline asio::awaitable<std::shared_ptr<stream::TcpStream>> Dial(std::uint16_t port) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return std::make_shared<stream::TcpStream>(std::move(sock));
}

// The client's TLS configuration with the context made from it, which must
// outlive the connections.
struct TlsClient {
  transport::ClientTLSConfig config;
  std::shared_ptr<ssl::context> context;
};

inline TlsClient MakeTlsClient(const std::string& cert, const std::string& key,
                               const std::string& ca, const std::string& server_name) {
  auto config = transport::NewClientTLSConfig(cert, key, ca, server_name);
  if (!config) throw std::runtime_error(config.error());
  auto ctx = transport::MakeClientContext(*config);
  if (!ctx) throw std::runtime_error(ctx.error());
  return {*config, std::make_shared<ssl::context>(ctx->release())};
}

// Connects and runs the client handshake.
inline asio::awaitable<errors::Result<std::shared_ptr<TlsStream>>> DialTls(std::uint16_t port,
                                                                           const TlsClient& client) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  auto s = std::make_shared<TlsStream>(ssl::stream<tcp::socket>(std::move(sock), *client.context));
  transport::PrepareClientConnection(s->stream().native_handle(), client.config);
  auto [ec] = co_await s->stream().async_handshake(ssl::stream_base::client,
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) co_return errors::Fail(ec.message());
  co_return s;
}

inline asio::awaitable<msg::Login> BuildLogin(const std::string& token) {
  msg::Login login{.Version = "1.0.0", .Os = "linux", .Arch = "amd64", .User = "install-1",
                   .Timestamp = 1700000000, .Metas = {{"token", "relay-secret"}}, .PoolCount = 1};
  auth::AuthClientSettings cfg;
  cfg.Token = token;
  auto setter = *auth::NewAuthSetter(cfg);
  EXPECT_TRUE(co_await setter->SetLogin(login));
  co_return login;
}

// A fresh folder under the temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "relay-double-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Two authorities, A and B; a server certificate for localhost and
// 127.0.0.1 and a client certificate, both issued by A. Made once.
class CertFiles {
 public:
  CertFiles() {
    for (const char* ca : {"ca-a", "ca-b"}) {
      Run(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                      " -days 2 -subj /CN=") + ca + " -keyout " + F(std::string(ca) + ".key") +
          " -out " + F(std::string(ca) + ".crt"));
    }
    std::ofstream(F("san.ext")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    Issue("server", "/CN=localhost", true);
    Issue("client", "/CN=install-1", false);
  }
  std::string F(const std::string& name) const { return dir_.File(name); }

 private:
  void Run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) ADD_FAILURE() << "failed: " << cmd;
  }
  void Issue(const std::string& name, const std::string& subject, bool san) {
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj " + subject +
        " -keyout " + F(name + ".key") + " -out " + F(name + ".csr"));
    Run("openssl x509 -req -days 2 -in " + F(name + ".csr") + " -CA " + F("ca-a.crt") +
        " -CAkey " + F("ca-a.key") + " -CAcreateserial" +
        (san ? " -extfile " + F("san.ext") : std::string()) + " -out " + F(name + ".crt"));
  }
  TempDir dir_;
};

inline const CertFiles& Certs() {
  static CertFiles files;
  return files;
}

}  // namespace relay_double_test
