#include "tarnvale-admin-api/common/zel/pkg/transport/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/tls/error_text.h"
#include "lib/tls/self_signed.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/openssl_util.h"
#include "tarnvale-admin-api/common/zel/pkg/util/log/log.h"

namespace tadmin::common::zel::pkg::transport {
namespace {

std::expected<std::string, std::string> ReadFile(std::string_view name) {
  std::string path(name);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::unexpected("open " + path + ": " + ErrnoText(errno));
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
  if (std::ferror(f.get())) return std::unexpected("read " + path + ": " + ErrnoText(errno));
  return data;
}

}  // namespace

std::expected<KeyPair, std::string> LoadKeyPair(std::string certificatePem, std::string keyPem) {
  auto chain = ParseCertificateChain(certificatePem);
  if (chain.empty())
    return std::unexpected("tls: failed to find any PEM data in certificate input");
  auto key = ParsePrivateKey(keyPem);
  if (!key) return std::unexpected("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected("tls: private key does not match public key");
  }
  return KeyPair{std::move(certificatePem), std::move(keyPem)};
}

std::expected<CertPool, std::string> newCertPool(std::string_view caFile) {
  auto pem = ReadFile(caFile);
  if (!pem) return std::unexpected(pem.error());
  CertPool pool;
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    bool is_cert = std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0';
    if (is_cert) {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, length));
      if (cert) pool.der_certificates.emplace_back(reinterpret_cast<char*>(data), length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return pool;
}

std::expected<KeyPair, std::string> newRandomTLSKeyPair() {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) return std::unexpected("rsa key generation: " + tv::tls::FirstErrorText(kNoSslReason));
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "00010101000000Z") != 1 ||
      ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "00010101000000Z") != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return std::unexpected("x509 certificate creation: " + tv::tls::FirstErrorText(kNoSslReason));
  }
  auto cert_pem = tv::tls::CertificatePem(cert.get());
  auto key_pem = cert_pem ? tv::tls::KeyPem(key.get()) : std::nullopt;
  if (!key_pem) return std::unexpected("pem encoding: " + tv::tls::FirstErrorText(kNoSslReason));
  return LoadKeyPair(std::move(*cert_pem), std::move(*key_pem));
}

std::expected<ClientTLSConfig, std::string> NewClientTLSConfig(std::string_view certFile,
                                                               std::string_view keyFile,
                                                               std::string_view caFile,
                                                               std::string_view serverName) {
  ClientTLSConfig config;
  if (!certFile.empty() && !keyFile.empty()) {
    auto cert = ReadFile(certFile);
    if (!cert) return std::unexpected(cert.error());
    auto key = ReadFile(keyFile);
    if (!key) return std::unexpected(key.error());
    auto pair = LoadKeyPair(std::move(*cert), std::move(*key));
    if (!pair) return std::unexpected(pair.error());
    config.certificate = std::move(*pair);
  }
  config.server_name = std::string(serverName);
  if (!caFile.empty()) {
    auto pool = newCertPool(caFile);
    if (!pool) return std::unexpected(pool.error());
    config.root_cas = std::move(*pool);
  }
  return config;
}

std::expected<ServerTLSConfig, std::string> NewServerTLSConfig(std::string_view certFile,
                                                               std::string_view keyFile,
                                                               std::string_view caFile) {
  ServerTLSConfig config;
  if (!certFile.empty() && !keyFile.empty()) {
    auto cert = ReadFile(certFile);
    if (!cert) return std::unexpected(cert.error());
    auto key = ReadFile(keyFile);
    if (!key) return std::unexpected(key.error());
    auto pair = LoadKeyPair(std::move(*cert), std::move(*key));
    if (!pair) return std::unexpected(pair.error());
    config.certificate = std::move(*pair);
  } else {
    auto pair = newRandomTLSKeyPair();
    if (!pair) return std::unexpected(pair.error());
    config.certificate = std::move(*pair);
  }
  if (!caFile.empty()) {
    auto pool = newCertPool(caFile);
    if (!pool) return std::unexpected(pool.error());
    config.client_cas = std::move(*pool);
  }
  return config;
}

void WarnIfServerUnverified(const ClientTLSConfig& config, std::string_view serverAddress) {
  if (config.root_cas) return;
  static std::once_flag once;
  std::call_once(once, [&] {
    util::log::Warnf(
        "the certificate of server {} is not verified: no transport.tls.trustedCaFile is set, "
        "and the login token is sent over this connection",
        serverAddress);
  });
}

}  // namespace tadmin::common::zel::pkg::transport
