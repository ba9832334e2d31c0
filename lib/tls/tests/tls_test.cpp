#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/tls/error_text.h"
#include "lib/tls/self_signed.h"

namespace tv::tls {
namespace {

// Two errors on the queue: a PEM reader given text that is no PEM.
void QueueTwoErrors() {
  ERR_put_error(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE, __FILE__, __LINE__);
  ERR_put_error(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE, __FILE__, __LINE__);
}

TEST(TlsErrorText, FirstOrAllAndTheQueueIsEmptyAfter) {
  ERR_clear_error();
  EXPECT_EQ(FirstErrorText("connection failed"), "connection failed");
  EXPECT_EQ(ErrorsText("encode PEM"), "encode PEM");

  QueueTwoErrors();
  const std::string first = FirstErrorText("none");
  EXPECT_NE(first.find("no start line"), std::string::npos) << first;
  EXPECT_EQ(ERR_peek_error(), 0u) << "the second error must not outlive the call";

  QueueTwoErrors();
  const std::string all = ErrorsText("bad certificate");
  EXPECT_TRUE(all.starts_with("bad certificate: error:")) << all;
  EXPECT_NE(all.find("no start line; error:"), std::string::npos) << all;
  EXPECT_NE(all.find("cert already in hash table"), std::string::npos) << all;
  EXPECT_EQ(ERR_peek_error(), 0u);
}

std::string CommonName(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(SelfSigned, MakesWhatTheRequestSays) {
  const std::time_t now = 1767225600;  // 2026-01-01
  const struct {
    const char* what;
    SelfSignedRequest request;
    int key_id;
  } cases[] = {
      {"RSA with extensions",
       {KeyType::kRsa2048, "localhost", now, now + 365 * 86400, 128,
        {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
         {NID_ext_key_usage, "serverAuth"},
         {NID_subject_alt_name, "DNS:localhost"}}},
       EVP_PKEY_RSA},
      {"EC without extensions, 63-bit serial", {KeyType::kEcP256, "self-signed cert", now - 3600, now, 63, {}},
       EVP_PKEY_EC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = MakeSelfSigned(c.request);
    ASSERT_TRUE(made.has_value());
    X509* x = made->cert.get();
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(EVP_PKEY_get_base_id(made->key.get()), c.key_id);
    if (c.key_id == EVP_PKEY_RSA) EXPECT_EQ(EVP_PKEY_get_bits(made->key.get()), 2048);
    EXPECT_EQ(CommonName(X509_get_subject_name(x)), c.request.common_name);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), c.request.not_before), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), c.request.not_after), 0);
    EXPECT_EQ(X509_get_signature_nid(x), c.key_id == EVP_PKEY_RSA ? NID_sha256WithRSAEncryption
                                                                   : NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(x, made->key.get()), 1) << "self-signed by its own key";

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    EXPECT_FALSE(BN_is_zero(serial));
    EXPECT_FALSE(BN_is_negative(serial));
    EXPECT_LE(BN_num_bits(serial), c.request.serial_bits);
    BN_free(serial);

    ASSERT_EQ(X509_get_ext_count(x), static_cast<int>(c.request.extensions.size()));
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
      const auto& [nid, value] = c.request.extensions[i];
      X509_EXTENSION* ext = X509_get_ext(x, i);
      EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), nid) << "in the request's order";
      EXPECT_EQ(X509_EXTENSION_get_critical(ext) == 1, value.starts_with("critical")) << nid;
    }
  }
  auto a = MakeSelfSigned(cases[0].request), b = MakeSelfSigned(cases[0].request);
  ASSERT_TRUE(a && b);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a->cert.get()), X509_get0_serialNumber(b->cert.get())), 0)
      << "a new pair has a new serial";
}

TEST(SelfSigned, PemTextReadsBack) {
  for (KeyType type : {KeyType::kRsa2048, KeyType::kEcP256}) {
    auto made = MakeSelfSigned({type, "localhost", 0, 86400, 128, {}});
    ASSERT_TRUE(made.has_value());
    auto cert = CertificatePem(made->cert.get());
    auto key = KeyPem(made->key.get());
    ASSERT_TRUE(cert && key);
    EXPECT_TRUE(cert->starts_with("-----BEGIN CERTIFICATE-----\n")) << *cert;
    EXPECT_TRUE(key->starts_with(type == KeyType::kRsa2048 ? "-----BEGIN RSA PRIVATE KEY-----\n"
                                                            : "-----BEGIN EC PRIVATE KEY-----\n"))
        << *key;
    BIO* cb = BIO_new_mem_buf(cert->data(), static_cast<int>(cert->size()));
    BIO* kb = BIO_new_mem_buf(key->data(), static_cast<int>(key->size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    ASSERT_TRUE(x && k);
    EXPECT_EQ(X509_cmp(x, made->cert.get()), 0);
    EXPECT_EQ(X509_check_private_key(x, k), 1);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
  }
}

}  // namespace
}  // namespace tv::tls
