#pragma once
// The gateway's HTTPS listener.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/server.h"

namespace tvpn::internal::core {

// Largest request body of the port: logins and the own client's JSON are small.
inline constexpr std::size_t kBodyLimit = 64 << 10;

// Connections before the end of their TLS handshake: at most this many
// from one address (an IPv6 /64) and in all, each for at most this long.
// A newcomer over a limit takes the place of an older one (ConnectionTable).
inline constexpr std::size_t kHandshakesPerSource = 32;
inline constexpr std::size_t kHandshakesTotal = 256;
inline constexpr int kHandshakeSeconds = 30;

// TLS 1.2 with the ten ECDHE suites, TLS 1.3 with its standard suites, ALPN
// http/1.1, certificate by server name, 100-second request limits, the
// handshake limits above, the request limits of lib/http with a 64 KiB
// body, optional PROXY header.
tv::http::ServerOptions TlsServerOptions();

// Listens on `address` with those options and the gateway's routes.
std::expected<std::unique_ptr<tv::http::Server>, std::string> ListenTls(
    boost::asio::io_context& io, std::string_view address);

// Listens on ServerAddr, prints "vpn server <addr>" and serves on io until
// the process ends. A listener failure is logged and ends the process (status 1).
void StartTlsServer(boost::asio::io_context& io);

}  // namespace tvpn::internal::core
