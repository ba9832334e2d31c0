// libFuzzer target: datagrams at the DTLS listener, before and after the
// handshake. The first byte picks the phase; the rest is cut into
// datagrams (a length byte, then that many bytes).
//  - before: the listener's cookie check takes every datagram from an
//    unknown address; its answers to unverified hellos must be one datagram
//    no larger than the hello. Where a hello has room for a 32-byte cookie,
//    the cookie of the last answer is put there, so that verified hellos
//    are reached; a verified one goes on only when the session id the
//    listener reads from it is the announced one, and that id must be the
//    one OpenSSL reads; its handshake state takes the datagrams that
//    follow, with the gateway's settings and callbacks;
//  - after: a real client resumes an announced session first, then each
//    datagram is either sent by the client as a record (fuzzed plaintext
//    through the channel's record handling) or injected raw (forged
//    ciphertext and headers).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "tarnvale-vpn-server/internal/core/dtls/dtls_hello.h"

namespace dtls = tvpn::internal::core::dtls;

namespace {

// Fixed, so that seeds can resume the announced session.
unsigned char kId[32], kSecret[48];
dtls::CookieKey kCookieKey;

sockaddr_in PeerAddress() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  a.sin_addr.s_addr = htonl(0xc0000201);  // 192.0.2.1
  return a;
}

// The session id the listener read from the verified hello, while its
// handshake runs.
std::optional<std::vector<uint8_t>> listener_sid;

bool Lookup(const unsigned char* id, std::size_t len, unsigned char out[48], std::string& why) {
  if (listener_sid && (listener_sid->size() != len || !std::equal(id, id + len, listener_sid->begin()))) std::abort();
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
    for (std::size_t i = 0; i < sizeof kId; ++i) kId[i] = static_cast<unsigned char>(i);
    for (std::size_t i = 0; i < sizeof kSecret; ++i) kSecret[i] = static_cast<unsigned char>(0x40 + i);
    RAND_bytes(kCookieKey.key, sizeof kCookieKey.key);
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
  End(SSL_CTX* ctx, std::deque<std::vector<uint8_t>>* out) : End(SSL_new(ctx), out) {
    SSL_set_options(ssl, SSL_OP_COOKIE_EXCHANGE | SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, dtls::kMtu);
  }
  // A handshake state from the cookie check, as a new peer takes it.
  End(SSL* s, std::deque<std::vector<uint8_t>>* out) : ssl(s) {
    q.out = out;
    hello.lookup = Lookup;
    hello.cookie = &kCookieKey;
    const sockaddr_in a = PeerAddress();
    hello.addr_len = sizeof a;
    std::memcpy(hello.addr, &a, sizeof a);
    dtls::Adopt(ssl, &q, &hello);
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

// Where a ClientHello datagram has a cookie of 32 bytes, `cookie` goes there.
void EchoCookie(std::vector<uint8_t>& d, const std::vector<uint8_t>& cookie) {
  constexpr std::size_t kSidLen = 13 + 12 + 2 + 32;
  if (cookie.size() != 32 || d.size() <= kSidLen) return;
  const std::size_t at = kSidLen + 1 + d[kSidLen];
  if (at + 1 + 32 > d.size() || d[at] != 32) return;
  std::copy(cookie.begin(), cookie.end(), d.begin() + static_cast<std::ptrdiff_t>(at + 1));
}

// The listener before a verified hello: no state kept, small answers only.
void BeforeVerified(std::vector<std::vector<uint8_t>>& grams, std::deque<std::vector<uint8_t>>& to_client) {
  dtls::CookieGate gate(ServerContext(), &kCookieKey);
  gate.Queues().out = &to_client;
  const sockaddr_in from = PeerAddress();
  std::vector<uint8_t> cookie;
  std::size_t i = 0;
  SSL* verified = nullptr;
  for (; i < grams.size() && !verified; ++i) {
    auto& d = grams[i];
    if (dtls::Classify(d) != dtls::Datagram::Hello) {
      if (dtls::HelloSessionId(d)) std::abort();  // read only from a hello
      continue;  // dropped without an answer
    }
    EchoCookie(d, cookie);
    to_client.clear();
    verified = gate.Check(d, &from, sizeof from);
    if (to_client.size() > 1 || (!to_client.empty() && to_client.front().size() > d.size())) std::abort();
    if (verified && !to_client.empty()) std::abort();  // a verified hello is not answered by the check
    if (!to_client.empty()) {
      const auto& a = to_client.front();
      if (a.size() >= 28 + 32 && a[27] == 32) cookie.assign(a.begin() + 28, a.begin() + 60);
    }
  }
  to_client.clear();
  if (!verified) return;
  // The listener admits a verified hello only for an announced session.
  const auto id = dtls::HelloSessionId(grams[i - 1]);
  if (!id || id->size() != sizeof kId || !std::equal(id->begin(), id->end(), kId)) {
    SSL_free(verified);
    return;
  }
  listener_sid.emplace(id->begin(), id->end());
  End server(verified, &to_client);
  for (; i < grams.size(); ++i) {
    Deliver(server, std::move(grams[i]));
    ERR_clear_error();
    if (SSL_do_handshake(server.ssl) == 1) break;
    to_client.clear();
  }
  listener_sid.reset();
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
  if (!after) {
    BeforeVerified(grams, to_client);
    ERR_clear_error();
    return 0;
  }
  End server(ServerContext(), &to_client);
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
