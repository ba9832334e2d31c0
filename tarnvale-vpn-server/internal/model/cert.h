#pragma once
// Server certificates: loading or generating the pair, the name map and
// the per-handshake choice by server name.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

namespace tvpn::internal::model {

// A certificate chain, leaf first, with the leaf's private key.
class Certificate;
using CertificatePtr = std::shared_ptr<const Certificate>;

// Installs the chain and key on a TLS handshake in progress.
bool ApplyCertificate(const Certificate& cert, SSL* ssl);

// Start-up: temporary certificate, load (or generate) the pair, enter its
// names, set config CertHash. The error is the whole line to print.
std::expected<void, std::string> SetupCertificates();

// The certificate for a client hello's server name (may be empty).
std::expected<CertificatePtr, std::string> GetCertificateBySNI(std::string_view server_name);

}  // namespace tvpn::internal::model
