#pragma once
// The parsing shared by the TLS code. Internal to this package.
#include <string>
#include <string_view>
#include <vector>

#include "lib/tls/owned.h"

namespace tadmin::common::zel::pkg::transport {

using tv::tls::BioPtr;
using tv::tls::KeyPtr;
using tv::tls::X509Ptr;

// Every certificate of the PEM text, in order; empty when there is none.
std::vector<X509Ptr> ParseCertificateChain(std::string_view pem);
KeyPtr ParsePrivateKey(std::string_view pem);
X509Ptr ParseDerCertificate(std::string_view der);

// How a failure reads when OpenSSL queued no reason (lib/tls/error_text.h).
inline constexpr std::string_view kNoSslReason = "unknown error";
// strerror text starting in lower case, as "no such file or directory".
std::string ErrnoText(int err);

}  // namespace tadmin::common::zel::pkg::transport
