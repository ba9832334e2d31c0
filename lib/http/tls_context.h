#pragma once
// The TLS context of a listener: TLS 1.2 at least, the suites and ALPN list
// of TlsOptions, and the certificate picked once the client hello is in.
// Asio-heavy: include it in lib/http's .cpp files only.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "lib/http/server.h"

namespace tv::http {

// `tls` must outlive the context: its callbacks read it on every handshake.
std::expected<std::unique_ptr<boost::asio::ssl::context>, std::string> MakeTlsContext(const TlsOptions& tls);

// The ALPN selection callback; `arg` is the TlsOptions whose list is spoken.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg);

}  // namespace tv::http
