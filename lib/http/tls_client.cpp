/*
 * Sets up the client side of TLS in two steps: the shared context is made to demand a verified
 * peer, then each connection's handle is told, before its handshake, which host the certificate
 * must carry.
 */
#include "lib/http/tls_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace tv::http {

void VerifyPeers(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An absent store leaves nothing trusted: every handshake fails.
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

std::expected<void, std::string> ExpectPeer(SSL* h, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  // A host that parses as an address ends here without SNI, which carries DNS names only.
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), host.c_str()) != 1)
      return std::unexpected("TLS: cannot check the address " + host);
    return {};
  }
  // A wildcard must fill a whole label, so a pattern such as w*.test matches nothing.
  SSL_set_hostflags(h, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(h, host.c_str()) != 1 || SSL_set_tlsext_host_name(h, host.c_str()) != 1)
    return std::unexpected("TLS: cannot check the name " + host);
  return {};
}

}  // namespace tv::http
