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

// TLS 1.2 with the ten ECDHE suites, TLS 1.3 with its standard suites, ALPN
// http/1.1, certificate by server name, 100-second limits, the request limits
// of lib/http with a 64 KiB body, optional PROXY header.
tv::http::ServerOptions TlsServerOptions();

// Listens on `address` with those options and the gateway's routes.
std::expected<std::unique_ptr<tv::http::Server>, std::string> ListenTls(
    boost::asio::io_context& io, std::string_view address);

// Listens on ServerAddr, prints "vpn server <addr>" and serves on io until
// the process ends. A listener failure is logged and ends the process (status 1).
void StartTlsServer(boost::asio::io_context& io);

}  // namespace tvpn::internal::core
