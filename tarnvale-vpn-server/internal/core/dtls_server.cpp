#include "tarnvale-vpn-server/internal/core/dtls_server.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tvpn::internal::core {
namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxDatagram = 4096;  // well above the 2048-byte MTU plus record overhead
constexpr std::size_t kPeerQueue = 64;      // datagrams waiting for one peer
constexpr long kMtu = 2048;
constexpr uint8_t kRecordHandshake = 22;
constexpr unsigned char kSidContext[] = "tvpn-dtls";
constexpr const char* kSuites = "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256";
constexpr uint16_t kSuiteIds[] = {0xC030, 0xC02F};

std::string SslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "DTLS handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The session store: answers from the registry, keeps nothing itself. The
// secret must be the 48 bytes of a DTLS 1.2 master secret.
std::expected<std::vector<uint8_t>, std::string> storeGet(const unsigned char* id, std::size_t len) {
  const std::string secret = session::Dtls2MasterSecret(Hex(id, len));
  if (secret.empty()) return std::unexpected("Dtls2MasterSecret is nil");
  if (secret.size() != 96) return std::unexpected("Dtls2MasterSecret is not a 48-byte secret");
  std::vector<uint8_t> out(48);
  for (std::size_t i = 0; i < 48; ++i) {
    int hi = HexDigit(secret[2 * i]), lo = HexDigit(secret[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("Dtls2MasterSecret is not hexadecimal");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

asio::awaitable<bool> toPayloadIn(session::ConnSession& conn, session::PayloadPtr p) {
  co_return !co_await conn.Send(conn.PayloadIn, std::move(p));
}

}  // namespace

class DtlsPeer;

struct DtlsServer::Impl {
  asio::io_context& io;
  DtlsServerOptions opts;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  unsigned char cookie_key[32];
  asio::strand<asio::io_context::executor_type> strand;
  udp::socket sock;
  std::mutex mu;  // over peers
  std::map<udp::endpoint, std::shared_ptr<DtlsPeer>> peers;
  std::atomic<int> handshakes{0};

  explicit Impl(asio::io_context& i) : io(i), strand(asio::make_strand(i)), sock(strand) {}
  asio::awaitable<void> Demux(std::shared_ptr<Impl> self);
  void Remove(const udp::endpoint& ep, const DtlsPeer* p);
};

namespace {

// A BIO that keeps datagram boundaries: each write is one datagram sent to
// the peer at once, each read takes one datagram from the peer's queue.
struct DgramQueues {
  std::deque<std::vector<uint8_t>> in;
  int fd = -1;
  udp::endpoint to;
};

int dgramWrite(BIO* b, const char* data, int len) {
  auto* q = static_cast<DgramQueues*>(BIO_get_data(b));
  // UDP is lossy anyway: a full socket buffer drops the datagram.
  (void)::sendto(q->fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT, q->to.data(),
                 static_cast<socklen_t>(q->to.size()));
  return len;
}

int dgramRead(BIO* b, char* data, int len) {
  auto* q = static_cast<DgramQueues*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (q->in.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  auto d = std::move(q->in.front());
  q->in.pop_front();
  const int n = std::min<int>(len, static_cast<int>(d.size()));  // a short buffer truncates, as UDP does
  std::copy_n(d.begin(), n, data);
  return n;
}

long dgramCtrl(BIO* b, int cmd, long, void*) {
  auto* q = static_cast<DgramQueues*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return q->in.empty() ? 0 : static_cast<long>(q->in.front().size());
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;
    default:
      return 0;
  }
}

BIO_METHOD* dgramMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tvpn datagram queue");
    BIO_meth_set_write(bm, dgramWrite);
    BIO_meth_set_read(bm, dgramRead);
    BIO_meth_set_ctrl(bm, dgramCtrl);
    return bm;
  }();
  return m;
}

}  // namespace

// One peer address: its DTLS state, its handshake, then its channel.
class DtlsPeer : public DtlsLink, public std::enable_shared_from_this<DtlsPeer> {
 public:
  DtlsPeer(std::shared_ptr<DtlsServer::Impl> srv, udp::endpoint ep)
      : srv_(std::move(srv)), ep_(ep), strand_(asio::make_strand(srv_->io)), wake_(strand_) {
    ssl_ = SSL_new(srv_->ctx.get());
    SSL_set_app_data(ssl_, this);
    q_.fd = srv_->sock.native_handle();
    q_.to = ep_;
    BIO* b = BIO_new(dgramMethod());
    BIO_set_data(b, &q_);
    BIO_set_init(b, 1);
    SSL_set_bio(ssl_, b, b);
    SSL_set_options(ssl_, SSL_OP_COOKIE_EXCHANGE | SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, kMtu);
    SSL_set_accept_state(ssl_);
  }
  ~DtlsPeer() override { SSL_free(ssl_); }

  const asio::strand<asio::io_context::executor_type>& Strand() const { return strand_; }
  const udp::endpoint& Endpoint() const { return ep_; }

  void Deliver(std::vector<uint8_t> d) {
    if (q_.in.size() < kPeerQueue) q_.in.push_back(std::move(d));
    wake_.cancel();
  }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    const std::string err = co_await Handshake();
    srv_->handshakes.fetch_sub(1);
    if (!err.empty()) {
      // A peer that never came back with its cookie is an unverified
      // address: dropped without a line.
      if (verified_) tv::plog::Println("DTLS Accept error " + err);
    } else if (SSL_session_reused(ssl_)) {
      const SSL_SESSION* s = SSL_get_session(ssl_);
      unsigned int len = 0;
      const unsigned char* id = SSL_SESSION_get_id(s, &len);
      if (auto conn = session::Dtls2CSess(Hex(id, len))) {
        // A client that starts over from the same address has left the
        // channel it had there: this one takes the tunnel's place.
        auto old = replaces_.lock();
        if (old && old->linked_.lock() == conn)
          if (auto d = conn->GetDtlsSession()) d->Close();
        replaces_.reset();
        linked_ = conn;
        established.store(true);  // after linked_: a replacing peer reads it
        PayloadInFn in = srv_->opts.payload_in ? srv_->opts.payload_in : PayloadInFn(toPayloadIn);
        co_await LinkDtls(self, conn, in);
      }
    }
    Close();
    srv_->Remove(ep_, this);
  }

  // DtlsLink
  asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<uint8_t> buf,
                                                                Clock::duration timeout) override {
    const auto until = Clock::now() + timeout;
    std::vector<uint8_t> drain;
    for (;;) {
      if (closed_) co_return std::unexpected("closed");
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      const int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
      if (n > 0) {
        if (SSL_pending(ssl_) == 0) co_return static_cast<std::size_t>(n);
        // A record larger than a packet buffer: dropped whole.
        drain.resize(BufferSize);
        while (SSL_pending(ssl_) > 0 && SSL_read(ssl_, drain.data(), static_cast<int>(drain.size())) > 0) {
        }
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN) co_return std::unexpected("closed by the peer");
      if (e != SSL_ERROR_WANT_READ) co_return std::unexpected(SslError());
      if (Clock::now() >= until) co_return std::unexpected("read timed out");
      (void)co_await WaitInput(until);
    }
  }

  std::expected<void, std::string> Write(std::span<const uint8_t> d) override {
    if (closed_) return std::unexpected("closed");
    ERR_clear_error();
    const int n = SSL_write(ssl_, d.data(), static_cast<int>(d.size()));
    if (n <= 0) return std::unexpected(SslError());
    return {};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (SSL_is_init_finished(ssl_)) {
      SSL_shutdown(ssl_);
    }
    wake_.cancel();
  }

  // Set by the demultiplexer before the peer runs: the established peer of
  // the same address that this new handshake may replace.
  std::weak_ptr<DtlsPeer> replaces_;
  std::atomic<bool> established{false};

  // Callbacks from inside the handshake.
  std::string refusal;
  unsigned char suite[2] = {0, 0};
  bool verified_ = false;

  void Cookie(unsigned char* out, unsigned int* len) const {
    unsigned char addr[sizeof(sockaddr_storage) + 2];
    const std::size_t n = std::min<std::size_t>(ep_.size(), sizeof(sockaddr_storage));
    std::memcpy(addr, ep_.data(), n);
    HMAC(EVP_sha256(), srv_->cookie_key, sizeof srv_->cookie_key, addr, n, out, len);
  }

 private:
  asio::awaitable<std::string> Handshake() {
    const auto deadline = Clock::now() + srv_->opts.handshake_timeout;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl_);
      const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      if (r == 1) co_return std::string();
      if (e != SSL_ERROR_WANT_READ) {
        std::string why = SslError();
        co_return refusal.empty() ? why : refusal;
      }
      auto until = deadline;
      timeval tv{};
      if (DTLSv1_get_timeout(ssl_, &tv))
        until = std::min(until, Clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
      const bool got = co_await WaitInput(until);
      if (!got) {
        if (Clock::now() >= deadline) co_return std::string("handshake timed out");
        if (DTLSv1_handle_timeout(ssl_) < 0) co_return SslError();
      }
    }
  }

  asio::awaitable<bool> WaitInput(Clock::time_point until) {
    if (q_.in.empty() && !closed_) {
      wake_.expires_at(until);
      (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return !q_.in.empty();
  }


  std::shared_ptr<DtlsServer::Impl> srv_;
  udp::endpoint ep_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer wake_;
  SSL* ssl_ = nullptr;
  std::weak_ptr<session::ConnSession> linked_;  // set on the peer's strand before its channel runs
  DgramQueues q_;
  bool closed_ = false;
};

namespace {

DtlsPeer* peerOf(SSL* ssl) { return static_cast<DtlsPeer*>(SSL_get_app_data(ssl)); }

int generateCookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  peerOf(ssl)->Cookie(cookie, len);
  return 1;
}

int verifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  DtlsPeer* p = peerOf(ssl);
  p->Cookie(want, &n);
  if (len != n || CRYPTO_memcmp(want, cookie, n) != 0) return 0;
  p->verified_ = true;
  // The hello of a verified address that the hello check refused ends here.
  return p->refusal.empty() ? 1 : 0;
}

// Refuses what could only end in a full handshake that is thrown away: no
// session id, one never announced, or none of our suites. This runs just
// before the cookie check, which then ends the handshake, so a refusal is
// only reported for an address that proved it is real.
int clientHello(SSL* ssl, int*, void*) {
  DtlsPeer* p = peerOf(ssl);
  p->refusal.clear();
  const unsigned char* id = nullptr;
  const std::size_t id_len = SSL_client_hello_get0_session_id(ssl, &id);
  if (id_len == 0) {
    p->refusal = "no session id to resume";
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  if (auto secret = storeGet(id, id_len); !secret) {
    p->refusal = secret.error();
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  const unsigned char* suites = nullptr;
  const std::size_t n = SSL_client_hello_get0_ciphers(ssl, &suites);
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    const uint16_t v = static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]);
    if (std::find(std::begin(kSuiteIds), std::end(kSuiteIds), v) != std::end(kSuiteIds)) {
      p->suite[0] = suites[i];
      p->suite[1] = suites[i + 1];
      return SSL_CLIENT_HELLO_SUCCESS;
    }
  }
  p->refusal = "no shared cipher suite";
  return SSL_CLIENT_HELLO_SUCCESS;
}

SSL_SESSION* getSession(SSL* ssl, const unsigned char* id, int len, int* copy) {
  *copy = 0;
  DtlsPeer* p = peerOf(ssl);
  auto secret = storeGet(id, static_cast<std::size_t>(len));
  if (!secret) {
    p->refusal = secret.error();
    return nullptr;
  }
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, p->suite);
  if (!cipher) return nullptr;
  SSL_SESSION* s = SSL_SESSION_new();
  if (!s || !SSL_SESSION_set1_id(s, id, static_cast<unsigned int>(len)) ||
      !SSL_SESSION_set1_master_key(s, secret->data(), secret->size()) || !SSL_SESSION_set_cipher(s, cipher) ||
      !SSL_SESSION_set_protocol_version(s, DTLS1_2_VERSION) ||
      !SSL_SESSION_set1_id_context(s, kSidContext, sizeof kSidContext - 1)) {
    SSL_SESSION_free(s);
    return nullptr;
  }
  return s;
}

// The per-start RSA key and self-signed certificate; nothing is stored.
std::expected<void, std::string> useSelfSigned(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return std::unexpected("DTLS key: " + SslError());
  X509* x = X509_new();
  bool ok = x && X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 86400);
  X509_NAME* name = x ? X509_get_subject_name(x) : nullptr;
  ok = ok && name &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("self-signed cert"), -1,
                                  -1, 0);
  ok = ok && X509_set_issuer_name(x, name) && X509_set_pubkey(x, key) && X509_sign(x, key, EVP_sha256()) > 0;
  ok = ok && SSL_CTX_use_certificate(ctx, x) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  std::string err = ok ? std::string() : "DTLS certificate: " + SslError();
  X509_free(x);
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected(err);
  return {};
}

std::expected<udp::endpoint, std::string> parseAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("DTLS address without a port: " + std::string(address));
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port_text(address.substr(colon + 1));
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535)
    return std::unexpected("DTLS address with a bad port: " + std::string(address));
  if (host.empty()) return udp::endpoint(udp::v6(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("DTLS address " + std::string(address) + ": " + ec.message());
  return udp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace

void DtlsServer::Impl::Remove(const udp::endpoint& ep, const DtlsPeer* p) {
  std::lock_guard lock(mu);
  auto it = peers.find(ep);
  if (it != peers.end() && it->second.get() == p) peers.erase(it);
}

asio::awaitable<void> DtlsServer::Impl::Demux(std::shared_ptr<Impl> self) {
  std::vector<uint8_t> buf(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) break;
    if (ec || n == 0 || n > kMaxDatagram) continue;
    std::shared_ptr<DtlsPeer> peer;
    {
      std::lock_guard lock(mu);
      auto it = peers.find(from);
      if (it != peers.end()) peer = it->second;
    }
    // A ClientHello (a handshake record of epoch 0) from the address of an
    // established peer starts over beside it.
    const bool hello = n > 13 && buf[0] == kRecordHandshake && buf[3] == 0 && buf[4] == 0 && buf[13] == 1;
    if (!peer || (hello && peer->established.load())) {
      // Only a handshake record starts a peer, and only while a slot is free.
      if (buf[0] != kRecordHandshake || handshakes.load() >= opts.max_handshakes) continue;
      auto old = peer;
      peer = std::make_shared<DtlsPeer>(self, from);
      peer->replaces_ = old;
      handshakes.fetch_add(1);
      {
        std::lock_guard lock(mu);
        peers[from] = peer;
      }
      asio::co_spawn(peer->Strand(), peer->Run(), tv::async::LogFailure("dtls: peer"));
    }
    std::vector<uint8_t> d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    asio::post(peer->Strand(), [peer, d = std::move(d)]() mutable { peer->Deliver(std::move(d)); });
  }
}

DtlsServer::~DtlsServer() {
  // Stops taking datagrams; the socket itself closes with the last peer, so
  // no peer ever sends on a descriptor number that was reused.
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ec;
    impl->sock.cancel(ec);
  });
}

uint16_t DtlsServer::Port() const {
  boost::system::error_code ec;
  return impl_->sock.local_endpoint(ec).port();
}

std::expected<std::unique_ptr<DtlsServer>, std::string> ListenDtls(asio::io_context& io, std::string_view address,
                                                                   DtlsServerOptions options) {
  auto impl = std::make_shared<DtlsServer::Impl>(io);
  impl->opts = std::move(options);
  impl->ctx.reset(SSL_CTX_new(DTLS_server_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (!ctx) return std::unexpected("DTLS context: " + SslError());
  if (auto ok = useSelfSigned(ctx); !ok) return std::unexpected(ok.error());
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kSuites) != 1) return std::unexpected("DTLS suites: " + SslError());
  SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_id_context(ctx, kSidContext, sizeof kSidContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_get_cb(ctx, getSession);
  SSL_CTX_set_client_hello_cb(ctx, clientHello, nullptr);
  SSL_CTX_set_cookie_generate_cb(ctx, generateCookie);
  SSL_CTX_set_cookie_verify_cb(ctx, verifyCookie);
  if (RAND_bytes(impl->cookie_key, sizeof impl->cookie_key) != 1) return std::unexpected("DTLS cookie key: " + SslError());

  auto ep = parseAddress(address);
  if (!ep) return std::unexpected(ep.error());
  boost::system::error_code ec;
  impl->sock.open(ep->protocol(), ec);
  if (!ec && ep->address().is_v6()) impl->sock.set_option(asio::ip::v6_only(false), ec);
  if (ec && ep->address().is_unspecified()) {  // no IPv6 here: all IPv4 addresses
    boost::system::error_code ignore;
    impl->sock.close(ignore);
    *ep = udp::endpoint(udp::v4(), ep->port());
    ec.clear();
    impl->sock.open(udp::v4(), ec);
  }
  if (!ec) impl->sock.bind(*ep, ec);
  if (ec) return std::unexpected("listen DTLS " + std::string(address) + ": " + ec.message());

  asio::co_spawn(impl->strand, impl->Demux(impl), tv::async::LogFailure("dtls: listener"));
  return std::unique_ptr<DtlsServer>(new DtlsServer(impl));
}

void StartDtlsServer(asio::io_context& io, PayloadInFn payload_in) {
  const std::string& addr = config::Get().ServerDTLSAddr;
  DtlsServerOptions o;
  o.payload_in = std::move(payload_in);
  auto server = ListenDtls(io, addr, std::move(o));
  if (!server) {
    tv::plog::Println(server.error());
    std::fflush(stdout);
    ::_exit(1);
  }
  fmt::print("listen DTLS server {}\n", addr);
  std::fflush(stdout);
  // Serves until the process ends.
  server->release();
}

}  // namespace tvpn::internal::core
