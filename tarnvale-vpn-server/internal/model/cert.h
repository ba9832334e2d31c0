#pragma once
// Server certificates: loading or generating the pair, the name map and
// the per-handshake choice by server name.
#include <expected>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tvpn::internal::model {

// A certificate chain, leaf first, with the leaf's private key.
class Certificate {
 public:
  Certificate(std::vector<std::shared_ptr<X509>> chain, std::shared_ptr<EVP_PKEY> key);

  const std::vector<std::shared_ptr<X509>>& Chain() const { return chain_; }
  X509* Leaf() const { return chain_.empty() ? nullptr : chain_.front().get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  // DER bytes of the leaf.
  const std::string& LeafDer() const { return leaf_der_; }

 private:
  std::vector<std::shared_ptr<X509>> chain_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string leaf_der_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Installs the chain and key on a TLS handshake in progress.
bool ApplyCertificate(const Certificate& cert, SSL* ssl);

// Start-up: temporary certificate, load (or generate) the pair, enter its
// names, set config CertHash. The error is the whole line to print.
std::expected<void, std::string> SetupCertificates();

// The certificate for a client hello's server name (may be empty).
std::expected<CertificatePtr, std::string> GetCertificateBySNI(std::string_view server_name);

// Reads a PEM chain (leaf first) and the leaf's private key (PKCS #1,
// PKCS #8 or EC); the key must belong to the leaf.
std::expected<CertificatePtr, std::string> LoadKeyPair(const std::string& cert_file,
                                                       const std::string& key_file);

// Loads the pair named by the settings, generating it only when neither
// file exists. With one of the two missing it refuses and touches nothing.
std::expected<CertificatePtr, std::string> ParseCert();

// Writes a new self-signed pair (RSA 2048, 365 days, CN localhost, random
// serial) to the settings' paths with mode 0600.
std::expected<void, std::string> PrivateCert();

// Enters a certificate under "default" and the names it bears (DNS names,
// else its common name), printing the three lines per name.
void BuildNameToCertificate(const CertificatePtr& cert);

// The in-memory fallback: ECDSA P-256, localhost, valid one month.
std::expected<CertificatePtr, std::string> GetTempCertificate();

// Uppercase hex SHA-1 of the leaf's DER bytes.
std::string CertificateHash(const Certificate& cert);

// Names to certificates, read by every handshake.
class NameMap {
 public:
  void Add(const CertificatePtr& cert);
  // Exact lower-cased name, then its first label as "*", then "default";
  // nullptr when the map is empty.
  CertificatePtr Find(std::string_view server_name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, CertificatePtr, std::less<>> names_;
};

}  // namespace tvpn::internal::model
