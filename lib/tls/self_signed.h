#pragma once
// A new key and a self-signed certificate for it, made in memory, and their
// PEM text. The callers differ in key type, name, validity and extensions,
// so those are the request's.
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/tls/owned.h"

namespace tv::tls {

enum class KeyType { kRsa2048, kEcP256 };

struct SelfSignedRequest {
  KeyType key = KeyType::kRsa2048;
  std::string common_name;  // the only entry of subject and issuer
  std::time_t not_before = 0, not_after = 0;
  // A random positive serial below 2^serial_bits, never 0: a regenerated
  // certificate must not repeat its predecessor's serial under the same issuer.
  int serial_bits = 128;
  // X.509 v3 extensions as OpenSSL's configuration text writes them
  // ({NID_key_usage, "critical,digitalSignature"}), in this order.
  std::vector<std::pair<int, std::string>> extensions;
};

struct SelfSigned {
  X509Ptr cert;
  KeyPtr key;
};

// The step that failed; OpenSSL's error queue holds the reason for the
// caller's own text (error_text.h).
enum class SelfSignedStep { kKey, kCertificate };

// X.509 v3, signed with SHA-256.
std::expected<SelfSigned, SelfSignedStep> MakeSelfSigned(const SelfSignedRequest& request);

// One PEM certificate block; the key in its traditional form (PKCS #1 for
// RSA, SEC 1 for EC). Nothing when OpenSSL fails, the reason queued.
std::optional<std::string> CertificatePem(X509* cert);
std::optional<std::string> KeyPem(EVP_PKEY* key);

}  // namespace tv::tls
