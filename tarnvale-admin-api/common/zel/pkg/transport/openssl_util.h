#pragma once
// OpenSSL handles with owners, and the parsing shared by the TLS code.
// Internal to this package.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tadmin::common::zel::pkg::transport {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Every certificate of the PEM text, in order; empty when there is none.
std::vector<X509Ptr> ParseCertificateChain(std::string_view pem);
EvpPkeyPtr ParsePrivateKey(std::string_view pem);
X509Ptr ParseDerCertificate(std::string_view der);

// How a failure reads when OpenSSL queued no reason (lib/tls/error_text.h).
inline constexpr std::string_view kNoSslReason = "unknown error";
// strerror text starting in lower case, as "no such file or directory".
std::string ErrnoText(int err);

}  // namespace tadmin::common::zel::pkg::transport
