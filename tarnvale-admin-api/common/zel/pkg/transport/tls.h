#pragma once
// TLS configurations of the tunnel's connections, as plain values: the
// files are read and checked here; ssl_context.h turns them into OpenSSL
// contexts (another TLS library can be fed from the same values).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tadmin::common::zel::pkg::transport {

// ALPN protocol name of the tunnel's QUIC links.
inline constexpr std::string_view kQuicAlpn = "zel";

// A certificate chain (leaf first) and its private key, as PEM text,
// known to parse and to belong together.
struct KeyPair {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Trusted authorities, DER-encoded. Certificates of a CA file that do not
// parse are left out; an empty pool trusts nothing.
struct CertPool {
  std::vector<std::string> der_certificates;
};

struct ClientTLSConfig {
  std::optional<KeyPair> certificate;  // client certificate, when one is given
  std::string server_name;
  // With a pool the server's chain and name are verified against it;
  // without one the server's certificate is not verified.
  std::optional<CertPool> root_cas;
};

struct ServerTLSConfig {
  KeyPair certificate;
  // With a pool every client must present a certificate verified by it.
  std::optional<CertPool> client_cas;
};

// Errors are the text to log, e.g. "open ca.crt: No such file or directory".
std::expected<ClientTLSConfig, std::string> NewClientTLSConfig(std::string_view certFile,
                                                               std::string_view keyFile,
                                                               std::string_view caFile,
                                                               std::string_view serverName);

// Without a certificate and key file the server uses a new random pair.
std::expected<ServerTLSConfig, std::string> NewServerTLSConfig(std::string_view certFile,
                                                               std::string_view keyFile,
                                                               std::string_view caFile);

// An RSA-2048 key and a self-signed certificate whose only field is serial
// number 1 (no names, no extensions, valid from and to the first instant
// of year 1). A new pair on every call.
std::expected<KeyPair, std::string> newRandomTLSKeyPair();

std::expected<CertPool, std::string> newCertPool(std::string_view caFile);

// For the relay server connection: when the configuration does not verify
// the server, logs one warning per process saying so (the login credential
// travels inside that connection). Later calls log nothing.
void WarnIfServerUnverified(const ClientTLSConfig& config, std::string_view serverAddress);

// Checks that the PEM texts parse and match.
std::expected<KeyPair, std::string> LoadKeyPair(std::string certificatePem, std::string keyPem);

}  // namespace tadmin::common::zel::pkg::transport
