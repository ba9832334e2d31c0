#pragma once
// OpenSSL contexts from the tunnel's TLS configurations. For Asio, wrap with
// boost::asio::ssl::context(ctx.release()).
#include <expected>
#include <string>

#include "lib/tls/owned.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/tls.h"

typedef struct ssl_st SSL;

namespace tadmin::common::zel::pkg::transport {

using tv::tls::SslCtxPtr;

// TLS 1.2 or later. With root CAs the peer chain and the server name (a
// host name or an IP address) are verified.
std::expected<SslCtxPtr, std::string> MakeClientContext(const ClientTLSConfig& config);
std::expected<SslCtxPtr, std::string> MakeServerContext(const ServerTLSConfig& config);

// Per connection, before the handshake: the server name indication (sent
// for host names, not for IP addresses).
bool PrepareClientConnection(SSL* ssl, const ClientTLSConfig& config);

}  // namespace tadmin::common::zel::pkg::transport
