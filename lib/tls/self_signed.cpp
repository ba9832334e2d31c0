/*
 * Makes the key, fills in a certificate, adds the extensions and signs last, because the signature
 * covers everything set before it. A failure is reported as one of two steps, and the owning
 * pointers release whatever was built. The PEM writers print into a memory BIO and copy the text
 * out.
 */
#include "lib/tls/self_signed.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace tv::tls {
namespace {

KeyPtr NewKey(KeyType type) {
  switch (type) {
    case KeyType::kRsa2048: return KeyPtr(EVP_RSA_gen(2048));
    case KeyType::kEcP256: return KeyPtr(EVP_EC_gen("P-256"));
  }
  return nullptr;
}

bool SetRandomSerial(X509* x, int bits) {
  // The upper bound is the size of raw: 20 bytes.
  if (bits < 1 || bits > 160) return false;
  unsigned char raw[20];
  const int n = (bits + 7) / 8;
  // Draws again while the number is zero.
  do {
    if (RAND_bytes(raw, n) != 1) return false;
    // The bytes are read big-endian, so the surplus bits are the high ones of the first byte: 20
    // bits take 3 bytes, and the mask 0x0F leaves 4 + 16.
    if (bits % 8 != 0) raw[0] &= static_cast<unsigned char>((1u << (bits % 8)) - 1);
  } while (std::all_of(raw, raw + n, [](unsigned char c) { return c == 0; }));
  BnPtr bn(BN_bin2bn(raw, n, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

bool AddExtension(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer, so x stands for both, for extensions whose value is derived
  // from either.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // The certificate takes a copy, so ext is freed below whether or not this worked; -1 appends,
  // which keeps the request's order.
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before the caller frees it.
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::expected<SelfSigned, SelfSignedStep> MakeSelfSigned(const SelfSignedRequest& r) {
  SelfSigned out{X509Ptr(X509_new()), NewKey(r.key)};
  if (!out.key) return std::unexpected(SelfSignedStep::kKey);
  X509* x = out.cert.get();
  // When X509_new failed, name is null as well and the chain below stops at its first test.
  X509_NAME* name = x ? X509_get_subject_name(x) : nullptr;
  // Stops at the first failure. The CN must be in the subject before X509_set_issuer_name copies
  // that name, or the issuer would stay empty.
  bool ok = name && X509_set_version(x, X509_VERSION_3) == 1 && SetRandomSerial(x, r.serial_bits) &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(r.common_name.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(x, name) == 1 && ASN1_TIME_set(X509_getm_notBefore(x), r.not_before) &&
            ASN1_TIME_set(X509_getm_notAfter(x), r.not_after) && X509_set_pubkey(x, out.key.get()) == 1;
  // After a failure the remaining extensions are skipped.
  for (const auto& [nid, value] : r.extensions) ok = ok && AddExtension(x, nid, value);
  // X509_sign returns the signature's size, not 1, on success.
  ok = ok && X509_sign(x, out.key.get(), EVP_sha256()) > 0;
  if (!ok) return std::unexpected(SelfSignedStep::kCertificate);
  return out;
}

std::optional<std::string> CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
  return BioText(bio.get());
}

std::optional<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::nullopt;
  return BioText(bio.get());
}

}  // namespace tv::tls
