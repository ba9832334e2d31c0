#pragma once
// Owners of the OpenSSL objects both programs hold. OpenSSL's headers stay
// out, so that any header may name these.
#include <memory>

typedef struct bio_st BIO;
typedef struct bignum_st BIGNUM;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace tv::tls {

// Also the deleter for a std::shared_ptr of these.
struct OpenSslFree {
  void operator()(BIO* p) const;
  void operator()(BIGNUM* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(SSL_CTX* p) const;
  void operator()(X509* p) const;
};

using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;

}  // namespace tv::tls
