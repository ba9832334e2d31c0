/*
 * Hands each OpenSSL type to its own free function; all but BN_free drop one reference, and the
 * object goes with the last.
 */
#include "lib/tls/owned.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tv::tls {

void OpenSslFree::operator()(BIO* p) const { BIO_free(p); }
void OpenSslFree::operator()(BIGNUM* p) const { BN_free(p); }
void OpenSslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpenSslFree::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void OpenSslFree::operator()(X509* p) const { X509_free(p); }

}  // namespace tv::tls
