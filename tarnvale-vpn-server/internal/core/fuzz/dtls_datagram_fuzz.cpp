// libFuzzer target: datagrams at the DTLS listener, before and after the
// handshake. The first byte picks the phase; the rest is cut into
// datagrams (a length byte, then that many bytes).
//  - before: a fresh peer's handshake state with the gateway's settings and
//    callbacks takes every datagram the listener would hand it;
//  - after: a real client resumes an announced session first, then each
//    datagram is either sent by the client as a record (fuzzed plaintext
//    through the channel's record handling) or injected raw (forged
//    ciphertext and headers).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "tarnvale-vpn-server/internal/core/dtls_hello.h"

namespace dtls = tvpn::internal::core::dtls;

namespace {

unsigned char kId[32], kSecret[48], kCookieKey[dtls::kCookieKeySize];

bool Lookup(const unsigned char* id, std::size_t len, unsigned char out[48], std::string& why) {
  if (len != sizeof kId || std::memcmp(id, kId, len) != 0) {
    why = "never announced";
    return false;
  }
  std::memcpy(out, kSecret, sizeof kSecret);
  return true;
}

SSL_CTX* ServerContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(DTLS_server_method());
    std::string error;
    if (!dtls::ConfigureContext(c, error)) std::abort();
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    SSL_CTX_use_certificate(c, x);
    SSL_CTX_use_PrivateKey(c, key);
    RAND_bytes(kId, sizeof kId);
    RAND_bytes(kSecret, sizeof kSecret);
    RAND_bytes(kCookieKey, sizeof kCookieKey);
    return c;
  }();
  return ctx;
}

SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, "ECDHE-RSA-AES128-GCM-SHA256");
    return c;
  }();
  return ctx;
}

// One end: its SSL over datagram queues; what it sends lands in `out`.
struct End {
  dtls::DgramQueues q;
  dtls::HelloState hello;
  SSL* ssl = nullptr;
  End(SSL_CTX* ctx, std::deque<std::vector<uint8_t>>* out) {
    q.out = out;
    ssl = SSL_new(ctx);
    hello.lookup = Lookup;
    hello.cookie_key = kCookieKey;
    hello.addr_len = 6;
    std::memcpy(hello.addr, "\x02\x00\x1f\x90\x7f\x00", 6);
    SSL_set_app_data(ssl, &hello);
    BIO* b = dtls::NewDgramBio(&q);
    SSL_set_bio(ssl, b, b);
    SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE | SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, dtls::kMtu);
  }
  ~End() { SSL_free(ssl); }
};

std::vector<std::vector<uint8_t>> Datagrams(const uint8_t* p, std::size_t n) {
  std::vector<std::vector<uint8_t>> out;
  while (n > 0) {
    std::size_t len = p[0];
    ++p, --n;
    if (len > n) len = n;
    out.emplace_back(p, p + len);
    p += len, n -= len;
  }
  return out;
}

// What the listener and the channel do with a datagram for this peer.
void Deliver(End& server, std::vector<uint8_t> d) {
  if (dtls::Classify(d) == dtls::Datagram::Drop) return;
  if (server.q.in.size() < dtls::kPeerQueue) server.q.in.push_back(std::move(d));
}

void ServeRecords(End& server) {
  uint8_t buf[2048];
  for (int i = 0; i < 64; ++i) {
    ERR_clear_error();
    const int n = SSL_read(server.ssl, buf, sizeof buf);
    if (n <= 0) break;
    const auto kind = dtls::ClassifyRecord(std::span<const uint8_t>(buf, static_cast<std::size_t>(n)));
    if (kind == dtls::Record::DpdRequest) {
      buf[0] = 0x04;
      (void)SSL_write(server.ssl, buf, n);
    }
  }
}

bool Resume(End& client, End& server, std::deque<std::vector<uint8_t>>& to_server,
            std::deque<std::vector<uint8_t>>& to_client) {
  const unsigned char suite[2] = {0xC0, 0x2F};
  SSL_SESSION* s = SSL_SESSION_new();
  SSL_SESSION_set1_id(s, kId, sizeof kId);
  SSL_SESSION_set1_master_key(s, kSecret, sizeof kSecret);
  SSL_SESSION_set_cipher(s, SSL_CIPHER_find(client.ssl, suite));
  SSL_SESSION_set_protocol_version(s, DTLS1_2_VERSION);
  SSL_set_session(client.ssl, s);
  SSL_SESSION_free(s);
  SSL_set_connect_state(client.ssl);
  SSL_set_accept_state(server.ssl);
  for (int round = 0; round < 16; ++round) {
    ERR_clear_error();
    SSL_do_handshake(client.ssl);
    while (!to_server.empty()) {
      server.q.in.push_back(std::move(to_server.front()));
      to_server.pop_front();
    }
    ERR_clear_error();
    SSL_do_handshake(server.ssl);
    while (!to_client.empty()) {
      client.q.in.push_back(std::move(to_client.front()));
      to_client.pop_front();
    }
    if (SSL_is_init_finished(client.ssl) && SSL_is_init_finished(server.ssl)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool after = data[0] & 1;
  auto grams = Datagrams(data + 1, size - 1);
  std::deque<std::vector<uint8_t>> to_server, to_client;
  End server(ServerContext(), &to_client);
  if (!after) {
    SSL_set_accept_state(server.ssl);
    for (auto& d : grams) {
      Deliver(server, std::move(d));
      ERR_clear_error();
      if (SSL_do_handshake(server.ssl) == 1) break;
      to_client.clear();
    }
    ERR_clear_error();
    return 0;
  }
  End client(ClientContext(), &to_server);
  if (!Resume(client, server, to_server, to_client)) std::abort();  // the announced session must resume
  for (auto& d : grams) {
    if (!d.empty() && (d[0] & 1)) {
      ERR_clear_error();
      (void)SSL_write(client.ssl, d.data() + 1, static_cast<int>(d.size() - 1));
      while (!to_server.empty()) {
        Deliver(server, std::move(to_server.front()));
        to_server.pop_front();
      }
    } else {
      Deliver(server, std::move(d));
    }
    ServeRecords(server);
    to_client.clear();
  }
  ERR_clear_error();
  return 0;
}
