#pragma once
// The TLS checks of an HTTPS client: the peer against the system's CA
// store (OpenSSL's default paths, so SSL_CERT_FILE counts) and its
// certificate against the host the client asked for; TLS 1.2 at least.
#include <expected>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tv::http {

// Sets up a client context to verify its peers.
void VerifyPeers(SSL_CTX* ctx);
// Before the handshake: an IP address is checked against the certificate's
// IP entries, a name against its DNS entries (the name is also sent as SNI).
std::expected<void, std::string> ExpectPeer(SSL* ssl, const std::string& host);

}  // namespace tv::http
