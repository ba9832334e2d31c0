#include "tarnvale-vpn-server/internal/core/dtls_server.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <span>
#include <map>
#include <mutex>
#include <optional>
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
#include "lib/async/keep.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/internal/core/dtls_hello.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tvpn::internal::core {
namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

using dtls::kMtu;
using dtls::kPeerQueue;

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
bool StoreGet(const unsigned char* id, std::size_t len, unsigned char out[48], std::string& why) {
  const std::string secret = session::Dtls2MasterSecret(Hex(id, len));
  if (secret.empty()) {
    why = "Dtls2MasterSecret is nil";
    return false;
  }
  if (secret.size() != 96) {
    why = "Dtls2MasterSecret is not a 48-byte secret";
    return false;
  }
  for (std::size_t i = 0; i < 48; ++i) {
    int hi = HexDigit(secret[2 * i]), lo = HexDigit(secret[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      why = "Dtls2MasterSecret is not hexadecimal";
      return false;
    }
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

class DtlsPeer;

struct DtlsServer::Impl {
  asio::io_context& io;
  DtlsServerOptions opts;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  unsigned char cookie_key[dtls::kCookieKeySize];
  asio::strand<asio::io_context::executor_type> strand;
  udp::socket sock;
  std::mutex mu;  // over peers
  std::map<udp::endpoint, std::shared_ptr<DtlsPeer>> peers;
  std::atomic<int> handshakes{0};
  // The listener shares its port: an established peer gets a socket of its
  // own, connected to it, and the kernel hands that socket the peer's
  // datagrams, on the peer's thread.
  bool shared_port = false;
  int family = AF_INET6;
  udp::endpoint local;

  // Addresses whose channel ended lately, with the session it served: a
  // client that goes on sending there after its session got a new tunnel
  // is told the port is closed, so that it starts a new handshake at once.
  struct Gone {
    std::string dtls_sid;
    udp::endpoint local;  // where the client sent to
    Clock::time_point until, told{};
  };
  std::map<udp::endpoint, Gone> gone;  // under mu
  int raw4 = -1, raw6 = -1;            // for the port-unreachable answers; -1 without the right

  explicit Impl(asio::io_context& i) : io(i), strand(asio::make_strand(i)), sock(strand) {}
  ~Impl() {
    if (raw4 >= 0) ::close(raw4);
    if (raw6 >= 0) ::close(raw6);
  }
  // Called when the channel of an established peer ends.
  void ChannelEnded(const udp::endpoint& peer, const std::string& dtls_sid);
  // A datagram of no handshake from an address without a peer.
  void Stray(const udp::endpoint& from);
  asio::awaitable<void> Demux(std::shared_ptr<Impl> self);
  // Hands one datagram to its peer, starting one for a handshake.
  void Sort(const std::shared_ptr<Impl>& self, const udp::endpoint& from, std::span<const uint8_t> data);
  void Remove(const udp::endpoint& ep, const DtlsPeer* p);
  // A socket on the listener's port connected to `peer`; -1 when none can be had.
  int ConnectedSocket(const udp::endpoint& peer) const;
};

namespace {

// Unconnected lookups of the shared port always pick the group's first
// socket, the listener; a connected socket wins for its own peer.
bool SharePort(int fd) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return false;
  sock_filter first[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  sock_fprog prog{1, first};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

}  // namespace

int DtlsServer::Impl::ConnectedSocket(const udp::endpoint& peer) const {
  if (!shared_port) return -1;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1, off = 0;
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                  (family != AF_INET6 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
                  ::bind(fd, local.data(), static_cast<socklen_t>(local.size())) == 0 &&
                  ::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One peer address: its DTLS state, its handshake, then its channel.
class DtlsPeer : public DtlsLink, public std::enable_shared_from_this<DtlsPeer> {
 public:
  DtlsPeer(std::shared_ptr<DtlsServer::Impl> srv, udp::endpoint ep)
      : srv_(std::move(srv)),
        ep_(ep),
        strand_(asio::make_strand(srv_->io)),
        exec_(strand_),
        wake_(std::make_unique<asio::steady_timer>(strand_)) {
    ssl_ = SSL_new(srv_->ctx.get());
    hello_.lookup = StoreGet;
    hello_.cookie_key = srv_->cookie_key;
    hello_.addr_len = std::min<std::size_t>(ep_.size(), sizeof hello_.addr);
    std::memcpy(hello_.addr, ep_.data(), hello_.addr_len);
    SSL_set_app_data(ssl_, &hello_);
    q_.fd = srv_->sock.native_handle();
    q_.to_len = static_cast<socklen_t>(std::min<std::size_t>(ep_.size(), sizeof q_.to));
    std::memcpy(&q_.to, ep_.data(), q_.to_len);
    BIO* b = dtls::NewDgramBio(&q_);
    SSL_set_bio(ssl_, b, b);
    SSL_set_options(ssl_, SSL_OP_COOKIE_EXCHANGE | SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, kMtu);
    // No record is larger than a datagram: the write buffer is sized to
    // that instead of to 16 KiB.
    SSL_set_max_send_fragment(ssl_, dtls::kMaxDatagram);
    SSL_set_accept_state(ssl_);
  }
  ~DtlsPeer() override { SSL_free(ssl_); }

  const asio::strand<asio::io_context::executor_type>& Strand() const { return strand_; }
  const udp::endpoint& Endpoint() const { return ep_; }

  // Hands a datagram to the peer where it runs: its strand during the
  // handshake, the tunnel's thread once its channel moved there.
  void Post(std::vector<uint8_t> d) {
    std::lock_guard lock(exec_mu_);
    asio::post(exec_, [self = shared_from_this(), d = std::move(d), moved = moved_]() mutable {
      self->Deliver(std::move(d), moved);
    });
  }

  void Deliver(std::vector<uint8_t> d, bool on_target) {
    if (!on_target && moved_) {  // posted to the strand just before the move
      Post(std::move(d));
      return;
    }
    if (q_.in.size() < kPeerQueue) q_.in.push_back(std::move(d));
    wake_->cancel();
  }

  const asio::any_io_executor& Executor() const override { return exec_; }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    const std::string err = co_await Handshake();
    srv_->handshakes.fetch_sub(1);
    if (!err.empty()) {
      // A peer that never came back with its cookie is an unverified
      // address: dropped without a line.
      if (hello_.verified) tv::plog::Println("DTLS Accept error " + err);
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
        asio::any_io_executor target;
        {
          std::lock_guard lock(conn->Sess->mux);
          target = conn->DataExecutor;
        }
        if (target && target != exec_) {
          // From here on the peer lives on the tunnel's thread: its channel
          // sends from there, and its datagrams are handed over there.
          wake_ = std::make_unique<asio::steady_timer>(target);
          {
            std::lock_guard lock(exec_mu_);
            exec_ = target;
            moved_ = true;
          }
          if (const int fd = srv_->ConnectedSocket(ep_); fd >= 0) {
            own_ = std::make_unique<udp::socket>(target, ep_.protocol(), fd);
            q_.fd = fd;
            q_.to_len = 0;  // connected: plain sends
            asio::co_spawn(target, ReadOwnSocket(self), tv::async::LogFailure("dtls: peer socket"));
          }
          asio::co_spawn(target, Channel(self, conn), tv::async::LogFailure("dtls: channel"));
          co_return;
        }
        co_await LinkDtls(self, conn, srv_->opts.payload_in);
        Close();
        srv_->Remove(ep_, this);
        srv_->ChannelEnded(ep_, conn->Sess->DtlsSid);
        co_return;
      }
    }
    Close();
    srv_->Remove(ep_, this);
  }

  // The peer's own socket: everything it has, then wait. A new hello from
  // the peer's address goes to the listener, and so does what follows it:
  // the new handshake runs beside this channel as before.
  // Datagrams are taken a batch per call, as many as the queue has room
  // for; the rest wait in the socket until the reader has had its turn.
  asio::awaitable<void> ReadOwnSocket(std::shared_ptr<DtlsPeer> self) {
    // The batch's buffers are the thread's: they are filled and emptied
    // into the queue between two waits, and the queue's go back to the
    // thread as they are read.
    thread_local Batch batch;
    const int fd = own_->native_handle();
    // Room for a burst while the thread serves other tunnels; the system's
    // limit caps it.
    int room = 4 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    while (own_ && !closed_) {
      if (q_.in.size() >= kPeerQueue) {
        wake_->cancel();
        co_await asio::post(own_->get_executor(), asio::use_awaitable);
        continue;
      }
      const std::size_t want = kPeerQueue - q_.in.size();
      auto& bufs = batch.bufs;
      for (std::size_t i = 0; i < want; ++i) {
        // One byte over the largest datagram taken, so that a longer one shows.
        if (bufs[i].empty()) bufs[i] = dtls::TakeBuffer();
        batch.iov[i] = {bufs[i].data(), bufs[i].size()};
        batch.msgs[i] = {};
        batch.msgs[i].msg_hdr.msg_iov = &batch.iov[i];
        batch.msgs[i].msg_hdr.msg_iovlen = 1;
      }
      auto& msgs = batch.msgs;
      const int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        auto [ec] = co_await own_->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        continue;
      }
      bool left = false;
      for (int i = 0; i < got; ++i) {
        const std::span<const uint8_t> d(bufs[i].data(), msgs[i].msg_len);
        const dtls::Datagram kind = dtls::Classify(d);
        if (kind == dtls::Datagram::Drop) continue;
        if (kind == dtls::Datagram::Hello) {
          // What came after the hello in this batch follows it to the listener.
          LeaveOwnSocket();
          std::vector<std::vector<uint8_t>> rest;
          for (int k = i; k < got; ++k) rest.emplace_back(bufs[k].data(), bufs[k].data() + msgs[k].msg_len);
          asio::post(srv_->strand, [srv = srv_, ep = ep_, rest = std::move(rest)] {
            for (const auto& g : rest) srv->Sort(srv, ep, g);
          });
          left = true;
          break;
        }
        bufs[i].resize(d.size());
        q_.in.push_back(std::move(bufs[i]));
        bufs[i] = {};
      }
      wake_->cancel();
      if (left) break;
    }
  }

  struct Batch {
    std::array<std::vector<uint8_t>, kPeerQueue> bufs;
    std::array<iovec, kPeerQueue> iov;
    std::array<mmsghdr, kPeerQueue> msgs;
  };

  // Back to the listener: sends and datagrams go through it again.
  void LeaveOwnSocket() {
    if (!own_) return;
    q_.fd = srv_->sock.native_handle();
    q_.to_len = static_cast<socklen_t>(std::min<std::size_t>(ep_.size(), sizeof q_.to));
    boost::system::error_code ec;
    own_->close(ec);
  }

  asio::awaitable<void> Channel(std::shared_ptr<DtlsPeer> self, std::shared_ptr<session::ConnSession> conn) {
    try {
      co_await LinkDtls(self, conn, srv_->opts.payload_in);
    } catch (...) {
      tv::async::LogFailure("dtls: channel")(std::current_exception());
      if (auto d = conn->GetDtlsSession(); d && d->Sender.get() == this) d->Close();
    }
    Close();
    srv_->Remove(ep_, this);
    srv_->ChannelEnded(ep_, conn->Sess->DtlsSid);
  }

  // DtlsLink
  asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<uint8_t> buf, Clock::duration timeout,
                                                                bool wait) override {
    const auto until = Clock::now() + timeout;
    std::vector<uint8_t> drain;
    for (;;) {
      if (closed_) co_return std::unexpected("closed");
      ERR_clear_error();
      // The record buffer stays while datagrams keep coming and goes with
      // the last one waiting, so that an idle channel holds none. (OpenSSL
      // gives back a DTLS read buffer only this way: freeing both of them
      // would leave its writes without one.)
      if (SSL_is_init_finished(ssl_)) {
        if (q_.in.size() <= 1) {
          SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
        } else {
          SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
        }
      }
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
      if (!wait && q_.in.empty()) co_return 0;
      if (Clock::now() >= until) co_return std::unexpected("read timed out");
      (void)co_await WaitInput(until);
    }
  }

  void BeginBatch() override { dtls::Hold(q_); }
  void EndBatch() override { dtls::SendHeld(q_); }

  std::expected<void, std::string> Write(std::span<const uint8_t> d) override {
    if (closed_) return std::unexpected("closed");
    ERR_clear_error();
    const int n = SSL_write(ssl_, d.data(), static_cast<int>(d.size()));
    if (n <= 0) return std::unexpected(SslError());
    return {};
  }

  void Close() override { Close(true); }
  void Abandon() override { Close(false); }
  void Close(bool notify) {
    if (closed_) return;
    closed_ = true;
    if (notify && SSL_is_init_finished(ssl_)) {
      SSL_shutdown(ssl_);
    }
    wake_->cancel();
    LeaveOwnSocket();
  }

  // Set by the demultiplexer before the peer runs: the established peer of
  // the same address that this new handshake may replace.
  std::weak_ptr<DtlsPeer> replaces_;
  std::atomic<bool> established{false};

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
        co_return hello_.refusal.empty() ? why : hello_.refusal;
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
      wake_->expires_at(until);
      (void)co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return !q_.in.empty();
  }


  std::shared_ptr<DtlsServer::Impl> srv_;
  udp::endpoint ep_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::mutex exec_mu_;  // over exec_ and moved_ for Post
  asio::any_io_executor exec_;
  bool moved_ = false;
  std::unique_ptr<asio::steady_timer> wake_;
  SSL* ssl_ = nullptr;
  std::weak_ptr<session::ConnSession> linked_;  // set on the peer's strand before its channel runs
  dtls::HelloState hello_;
  dtls::DgramQueues q_;
  std::unique_ptr<udp::socket> own_;  // on the tunnel's thread, once established there
  bool closed_ = false;
};

namespace {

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

namespace {

constexpr auto kGoneFor = std::chrono::seconds(60);
constexpr auto kTellEvery = std::chrono::seconds(1);  // per address
constexpr std::size_t kGoneLimit = 4096;

// The address this host sends from towards `peer`, with the listener's port.
std::optional<udp::endpoint> LocalTowards(const udp::endpoint& peer, uint16_t port) {
  const int fd = ::socket(peer.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  const bool ok = ::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0 &&
                  ::getsockname(fd, local.data(), &len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  local.resize(len);
  local.port(port);
  return local;
}

uint16_t Checksum(const uint8_t* p, std::size_t n) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

asio::ip::address Plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// An ICMP port-unreachable for a datagram from `peer` to `local`, quoting the
// headers the client's system matches it to its socket by.
void SendPortUnreachable(int raw4, int raw6, const udp::endpoint& peer, const udp::endpoint& local) {
  const auto from = Plain(peer.address()), to = Plain(local.address());
  if (from.is_v4() != to.is_v4()) return;
  if (from.is_v4()) {
    if (raw4 < 0) return;
    uint8_t m[8 + 20 + 8] = {3, 3};
    uint8_t* ip = m + 8;
    ip[0] = 0x45;
    Put16(ip + 2, 20 + 8);
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    const auto src = from.to_v4().to_bytes(), dst = to.to_v4().to_bytes();
    std::memcpy(ip + 12, src.data(), 4);
    std::memcpy(ip + 16, dst.data(), 4);
    Put16(ip + 10, Checksum(ip, 20));
    uint8_t* udp = ip + 20;
    Put16(udp, peer.port());
    Put16(udp + 2, local.port());
    Put16(udp + 4, 8);
    Put16(m + 2, Checksum(m, sizeof m));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, src.data(), 4);
    (void)::sendto(raw4, m, sizeof m, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return;
  }
  if (raw6 < 0) return;
  uint8_t m[8 + 40 + 8] = {1, 4};  // the system fills in the ICMPv6 checksum
  uint8_t* ip = m + 8;
  ip[0] = 0x60;
  Put16(ip + 4, 8);
  ip[6] = IPPROTO_UDP;
  ip[7] = 64;
  const auto src = from.to_v6().to_bytes(), dst = to.to_v6().to_bytes();
  std::memcpy(ip + 8, src.data(), 16);
  std::memcpy(ip + 24, dst.data(), 16);
  uint8_t* udp = ip + 40;
  Put16(udp, peer.port());
  Put16(udp + 2, local.port());
  Put16(udp + 4, 8);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, src.data(), 16);
  (void)::sendto(raw6, m, sizeof m, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

}  // namespace

void DtlsServer::Impl::ChannelEnded(const udp::endpoint& peer, const std::string& dtls_sid) {
  if (raw4 < 0 && raw6 < 0) return;
  auto to = LocalTowards(peer, local.port());
  if (!to) return;
  const auto now = Clock::now();
  std::lock_guard lock(mu);
  if (gone.size() >= kGoneLimit) std::erase_if(gone, [now](const auto& g) { return g.second.until <= now; });
  if (gone.size() >= kGoneLimit) return;
  gone[peer] = Gone{dtls_sid, *to, now + kGoneFor};
}

void DtlsServer::Impl::Stray(const udp::endpoint& from) {
  std::string sid;
  udp::endpoint to;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu);
    auto it = gone.find(from);
    if (it == gone.end()) return;
    if (it->second.until <= now) {
      gone.erase(it);
      return;
    }
    if (now - it->second.told < kTellEvery) return;
    sid = it->second.dtls_sid;
    to = it->second.local;
  }
  // Only once the session's new tunnel can take a resumed handshake.
  if (session::Dtls2MasterSecret(sid).empty()) return;
  {
    std::lock_guard lock(mu);
    if (auto it = gone.find(from); it != gone.end()) it->second.told = now;
  }
  SendPortUnreachable(raw4, raw6, from, to);
}

void DtlsServer::Impl::Remove(const udp::endpoint& ep, const DtlsPeer* p) {
  std::lock_guard lock(mu);
  auto it = peers.find(ep);
  if (it != peers.end() && it->second.get() == p) peers.erase(it);
}

void DtlsServer::Impl::Sort(const std::shared_ptr<Impl>& self, const udp::endpoint& from,
                            std::span<const uint8_t> data) {
  const dtls::Datagram kind = dtls::Classify(data);
  if (kind == dtls::Datagram::Drop) return;
  std::shared_ptr<DtlsPeer> peer;
  {
    std::lock_guard lock(mu);
    auto it = peers.find(from);
    if (it != peers.end()) peer = it->second;
  }
  // A ClientHello (a handshake record of epoch 0) from the address of an
  // established peer starts over beside it.
  if (!peer || (kind == dtls::Datagram::Hello && peer->established.load())) {
    if (!peer && kind == dtls::Datagram::Other) {
      Stray(from);
      return;
    }
    // Only a handshake record starts a peer, and only while a slot is free.
    if (kind == dtls::Datagram::Other || handshakes.load() >= opts.max_handshakes) return;
    auto old = peer;
    peer = std::make_shared<DtlsPeer>(self, from);
    peer->replaces_ = old;
    handshakes.fetch_add(1);
    {
      std::lock_guard lock(mu);
      peers[from] = peer;
    }
    auto forget = [self, peer]() -> asio::awaitable<void> {
      self->Remove(peer->Endpoint(), peer.get());
      co_return;
    };
    asio::co_spawn(peer->Strand(), tv::async::Contain(peer->Run(), "dtls: peer", std::move(forget)),
                   tv::async::LogFailure("dtls: peer"));
  }
  peer->Post(std::vector<uint8_t>(data.begin(), data.end()));
}

asio::awaitable<void> DtlsServer::Impl::Demux(std::shared_ptr<Impl> self) {
  std::vector<uint8_t> buf(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) break;
    if (ec) continue;
    try {
      Sort(self, from, std::span<const uint8_t>(buf.data(), n));
    } catch (...) {
      // Only this datagram is lost.
      tv::async::LogFailure("dtls: datagram")(std::current_exception());
    }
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
  if (std::string e; !dtls::ConfigureContext(ctx, e)) return std::unexpected(e + ": " + SslError());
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
  if (!ec) impl->shared_port = SharePort(impl->sock.native_handle());
  if (!ec) impl->sock.bind(*ep, ec);
  if (ec) return std::unexpected("listen DTLS " + std::string(address) + ": " + ec.message());
  impl->family = ep->address().is_v6() ? AF_INET6 : AF_INET;
  impl->local = impl->sock.local_endpoint(ec);
  if (ec) impl->shared_port = false;

  // Send-only: nothing is ever read from them.
  impl->raw4 = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  impl->raw6 = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  for (int fd : {impl->raw4, impl->raw6}) {
    if (fd < 0) continue;
    sock_filter none[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog prog{1, none};
    (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
    int zero = 0;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &zero, sizeof zero);
  }

  asio::co_spawn(impl->strand, impl->Demux(impl), tv::async::LogFailure("dtls: listener"));
  return std::unique_ptr<DtlsServer>(new DtlsServer(impl));
}

void StartDtlsServer(asio::io_context& io) {
  const std::string& addr = config::Get().ServerDTLSAddr;
  auto server = ListenDtls(io, addr);
  if (!server) {
    tv::plog::Println(server.error());
    std::fflush(stdout);
    ::_exit(1);
  }
  fmt::print("listen DTLS server {}\n", addr);
  std::fflush(stdout);
  // Serves until the process ends.
  tv::async::KeepForever(std::move(*server));
}

}  // namespace tvpn::internal::core
