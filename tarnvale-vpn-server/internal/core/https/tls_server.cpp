#include "tarnvale-vpn-server/internal/core/https/tls_server.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "lib/async/keep.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/https/route.h"
#include "tarnvale-vpn-server/internal/model/cert.h"

namespace tvpn::internal::core {
namespace {

// All ECDHE; AEAD suites preferred over CBC ones.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

[[noreturn]] void Fatal(std::string_view message) {
  tv::plog::Println(message);
  std::fflush(stdout);
  ::_exit(1);  // other threads may be running: no static destructors
}

}  // namespace

tv::http::ServerOptions TlsServerOptions() {
  tv::http::ServerOptions o;
  o.idle_timeout = std::chrono::seconds(100);
  o.read_timeout = std::chrono::seconds(100);
  o.write_timeout = std::chrono::seconds(100);
  // A client finishes its handshake in a few round trips; one that does
  // not holds TLS state meanwhile, so it gets less time than a request.
  o.handshake_timeout = std::chrono::seconds(kHandshakeSeconds);
  o.handshake_limits = {.per_source = kHandshakesPerSource, .total = kHandshakesTotal};
  o.proxy_protocol = config::Get().ProxyProtocol;
  o.proxy_header_timeout = std::chrono::seconds(30);
  // Every body this port takes is a small XML login or JSON request.
  o.body_limit = kBodyLimit;
  tv::http::TlsOptions tls;
  tls.cipher_list = kTls12Suites;
  tls.ciphersuites = kTls13Suites;
  tls.alpn = {"http/1.1"};
  tls.select_certificate = [](SSL* ssl, std::string_view server_name) {
    auto cert = model::GetCertificateBySNI(server_name);
    return cert && *cert && model::ApplyCertificate(**cert, ssl);
  };
  o.tls = std::move(tls);
  return o;
}

std::expected<std::unique_ptr<tv::http::Server>, std::string> ListenTls(
    boost::asio::io_context& io, std::string_view address) {
  return tv::http::Server::Listen(io, address, initRoute(), TlsServerOptions());
}

void StartTlsServer(boost::asio::io_context& io) {
  const std::string& addr = config::Get().ServerAddr;
  auto server = ListenTls(io, addr);
  if (!server) Fatal(server.error());
  fmt::print("vpn server {}\n", addr);
  std::fflush(stdout);
  (*server)->Start([](std::string error) { Fatal(error); });
  // Serves until the process ends.
  tv::async::KeepForever(std::move(*server));
}

}  // namespace tvpn::internal::core
