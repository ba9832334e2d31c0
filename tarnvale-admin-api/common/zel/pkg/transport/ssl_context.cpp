/*
 * Builds client and server TLS contexts from certificates and keys held in memory, with TLS 1.2 as
 * the lowest version. Both builders create the context, load the own key pair through UseKeyPair
 * and fill the trust store through UsePool before they require a peer certificate. The name to
 * verify is fixed in the client context, whereas the name sent to the server is set on each
 * connection by PrepareClientConnection, which has to run before the handshake.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/ssl_context.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lib/tls/error_text.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/openssl_util.h"

namespace tadmin::common::zel::pkg::transport {
namespace {

// buf is scratch space with room for the 16 bytes of an IPv6 address; only the success of the
// parse matters.
bool IsIpAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::expected<void, std::string> UseKeyPair(SSL_CTX* ctx, const KeyPair& pair) {
  auto chain = ParseCertificateChain(pair.certificate_pem);
  auto key = ParsePrivateKey(pair.private_key_pem);
  if (chain.empty() || !key) return std::unexpected("tls: certificate or key does not parse");
  // The first certificate of the PEM text must be the one that matches the key; the rest are sent
  // as its chain.
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
    return std::unexpected("tls: certificate refused: " + tv::tls::FirstErrorText(kNoSslReason));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    // add1 takes its own reference, so `chain` can release its certificates on return.
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return std::unexpected("tls: chain certificate refused: " + tv::tls::FirstErrorText(kNoSslReason));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected("tls: private key refused: " + tv::tls::FirstErrorText(kNoSslReason));
  }
  return {};
}

// Replaces the context's trust store with exactly the pool's certificates.
std::expected<void, std::string> UsePool(SSL_CTX* ctx, const CertPool& pool) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected("tls: " + tv::tls::FirstErrorText(kNoSslReason));
  for (const auto& der : pool.der_certificates) {
    // The store keeps its own reference. An entry that does not parse is left out, and an empty
    // pool yields a store that trusts no one, not the system's roots.
    if (auto cert = ParseDerCertificate(der)) X509_STORE_add_cert(store, cert.get());
  }
  SSL_CTX_set_cert_store(ctx, store);  // takes ownership
  return {};
}

std::expected<SslCtxPtr, std::string> NewContext(const SSL_METHOD* method) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return std::unexpected("tls: " + tv::tls::FirstErrorText(kNoSslReason));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace

std::expected<SslCtxPtr, std::string> MakeClientContext(const ClientTLSConfig& config) {
  auto ctx = NewContext(TLS_client_method());
  if (!ctx) return ctx;
  if (config.certificate) {
    if (auto used = UseKeyPair(ctx->get(), *config.certificate); !used) {
      return std::unexpected(used.error());
    }
  }
  // Without root_cas the server certificate is not verified, and server_name serves only
  // PrepareClientConnection.
  if (!config.root_cas) {
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  // Checking the chain alone would accept any certificate the pool vouches for, whatever host it
  // was issued to.
  if (config.server_name.empty()) {
    return std::unexpected("tls: a server name is needed to verify the server certificate");
  }
  if (auto used = UsePool(ctx->get(), *config.root_cas); !used)
    return std::unexpected(used.error());
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->get());
  int ok = IsIpAddress(config.server_name)
               ? X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str())
               : X509_VERIFY_PARAM_set1_host(param, config.server_name.c_str(), 0);
  if (ok != 1) return std::unexpected("tls: bad server name " + config.server_name);
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

std::expected<SslCtxPtr, std::string> MakeServerContext(const ServerTLSConfig& config) {
  auto ctx = NewContext(TLS_server_method());
  if (!ctx) return ctx;
  if (auto used = UseKeyPair(ctx->get(), config.certificate); !used) {
    return std::unexpected(used.error());
  }
  if (config.client_cas) {
    if (auto used = UsePool(ctx->get(), *config.client_cas); !used) {
      return std::unexpected(used.error());
    }
    // This list only tells clients which authorities are accepted; the trust store decides. The
    // names are duplicated because each cert is freed at the end of its turn.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& der : config.client_cas->der_certificates) {
      if (auto cert = ParseDerCertificate(der)) {
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert.get())));
      }
    }
    SSL_CTX_set_client_CA_list(ctx->get(), names);  // takes ownership
    // With SSL_VERIFY_PEER alone, a client that sends no certificate would still be let in.
    SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

bool PrepareClientConnection(SSL* ssl, const ClientTLSConfig& config) {
  // The server name extension carries host names only, so for an address there is nothing to set
  // and that counts as success.
  if (config.server_name.empty() || IsIpAddress(config.server_name)) return true;
  return SSL_set_tlsext_host_name(ssl, config.server_name.c_str()) == 1;
}

}  // namespace tadmin::common::zel::pkg::transport
