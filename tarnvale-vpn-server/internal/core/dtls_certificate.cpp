/*
 * Makes an RSA key and a certificate signed with it, and installs both in the given context. The
 * steps are chained through ok, so after a failure the later ones are skipped while control still
 * reaches the frees.
 */
#include "tarnvale-vpn-server/internal/core/dtls_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "tarnvale-vpn-server/internal/core/ssl_error.h"

namespace tvpn::internal::core {

std::expected<void, std::string> useSelfSigned(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return std::unexpected("DTLS key: " + SslErrorText("DTLS handshake failed"));
  X509* x = X509_new();
  bool ok = x && X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial stays positive in eight bytes; DER would otherwise need a
  // leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Backdated by an hour, so a client whose clock runs slightly slow still finds it valid.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 86400);
  X509_NAME* name = x ? X509_get_subject_name(x) : nullptr;
  ok = ok && name &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("self-signed cert"), -1,
                                  -1, 0);
  // Signing comes after every other field is set, because the signature covers them.
  ok = ok && X509_set_issuer_name(x, name) && X509_set_pubkey(x, key) && X509_sign(x, key, EVP_sha256()) > 0;
  ok = ok && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  std::string err = ok ? std::string() : "DTLS certificate: " + SslErrorText("DTLS handshake failed");
  // The context holds its own references, so these frees are due on success too.
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected(err);
  return {};
}

}  // namespace tvpn::internal::core
