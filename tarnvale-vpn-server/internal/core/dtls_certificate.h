#pragma once
// The DTLS listener's certificate: an RSA key and a self-signed certificate
// made at every start; nothing is stored.
#include <openssl/ssl.h>

#include <expected>
#include <string>

namespace tvpn::internal::core {

std::expected<void, std::string> useSelfSigned(SSL_CTX* ctx);

}  // namespace tvpn::internal::core
