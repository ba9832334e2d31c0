/*
 * Builds the server's TLS context and hangs two callbacks on it that run during handshakes: one
 * settles the application protocol, the other lets the owner's function supply a certificate. Both
 * get the same options object by pointer, so its list and picker are read at handshake time.
 */
#include "lib/http/tls_context.h"

#include <openssl/ssl.h>

namespace tv::http {

namespace ssl = boost::asio::ssl;

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* tls = static_cast<const TlsOptions*>(arg);
  // The outer loop walks the server's list, so its order decides: with h2 listed before http/1.1,
  // a client offering them the other way round still gets h2.
  for (const auto& want : tls->alpn) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      // Each offer is a length byte followed by that many bytes, so h2 takes three; a length
      // running past the end stops the scan.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

namespace {

int SelectCertificate(SSL* ssl, void* arg) {
  auto* tls = static_cast<const TlsOptions*>(arg);
  const auto& pick = tls->select_certificate;
  // Returning 1 lets the handshake go on with what the context already holds; 0 ends it.
  if (!pick) return 1;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  return pick(ssl, name ? std::string_view(name) : std::string_view()) ? 1 : 0;
}

}  // namespace

std::expected<std::unique_ptr<ssl::context>, std::string> MakeTlsContext(const TlsOptions& t) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set_options(h, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                             SSL_OP_NO_COMPRESSION);
  if (!t.cipher_list.empty() && SSL_CTX_set_cipher_list(h, t.cipher_list.c_str()) != 1)
    return std::unexpected("tls: bad cipher list " + t.cipher_list);
  if (!t.ciphersuites.empty() && SSL_CTX_set_ciphersuites(h, t.ciphersuites.c_str()) != 1)
    return std::unexpected("tls: bad TLS 1.3 suites " + t.ciphersuites);
  if (!t.alpn.empty()) SSL_CTX_set_alpn_select_cb(h, SelectAlpn, const_cast<TlsOptions*>(&t));
  SSL_CTX_set_cert_cb(h, SelectCertificate, const_cast<TlsOptions*>(&t));
  return ctx;
}

}  // namespace tv::http
