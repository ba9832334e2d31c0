/*
 * Parses PEM and DER held in memory into owned OpenSSL objects, showing failure as an empty chain
 * or a null pointer.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/openssl_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstring>

#include "lib/text/ascii_case.h"

namespace tadmin::common::zel::pkg::transport {

std::vector<X509Ptr> ParseCertificateChain(std::string_view pem) {
  std::vector<X509Ptr> chain;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // The reader passes over PEM blocks of other kinds, so a private key in the same text does no
  // harm.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    chain.emplace_back(cert);
  }
  ERR_clear_error();  // the end of the text reads as "no start line"
  return chain;
}

KeyPtr ParsePrivateKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // A leftover entry could surface as the reason of a later, unrelated OpenSSL failure.
  ERR_clear_error();
  return key;
}

X509Ptr ParseDerCertificate(std::string_view der) {
  // d2i_X509 advances the pointer it is given, hence the local copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string ErrnoText(int err) { return tv::text::LowerFirst(std::strerror(err)); }

}  // namespace tadmin::common::zel::pkg::transport
