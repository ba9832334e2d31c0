// The DTLS listener against a client of the test's own that resumes the
// announced session the way a real client does after the tunnel headers.
#include "tarnvale-vpn-server/internal/core/dtls/dtls_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_channel.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_hello.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_peer.h"
#include "tarnvale-vpn-server/internal/core/packet/packet_buffer.h"
#include "tarnvale-vpn-server/internal/core/threads/tunnel_threads.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/cmp_encoding.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tvpn::internal::core {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kAes256 = 0xC030, kAes128 = 0xC02F;

std::string RandomHex(std::size_t bytes) {
  Bytes b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes FromHex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// What the client knows from the tunnel headers: the announced id, the
// secret it chose and the announced suite.
struct Resume {
  std::string sid_hex;  // empty: a full handshake
  std::string secret_hex;
  uint16_t suite = kAes128;
};

// Binds fd to a loopback source address of its own, such as 127.0.0.2.
void BindSource(int fd, const char* source) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
}

class Client {
 public:
  explicit Client(uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (source) BindSource(fd_, source);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    ssl_ = SSL_new(ctx_);
    BIO* b = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ctrl(b, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &sa);
    timeval tv{2, 0};
    BIO_ctrl(b, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
    SSL_set_bio(ssl_, b, b);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  // True when the handshake completed as a resumption.
  bool Connect(const Resume& r) {
    const char* suite = r.suite == kAes256 ? "ECDHE-RSA-AES256-GCM-SHA384" : "ECDHE-RSA-AES128-GCM-SHA256";
    SSL_set_cipher_list(ssl_, suite);
    if (!r.sid_hex.empty()) {
      const Bytes id = FromHex(r.sid_hex), secret = FromHex(r.secret_hex);
      const unsigned char cs[2] = {static_cast<unsigned char>(r.suite >> 8), static_cast<unsigned char>(r.suite)};
      SSL_SESSION* s = SSL_SESSION_new();
      SSL_SESSION_set1_id(s, id.data(), static_cast<unsigned int>(id.size()));
      SSL_SESSION_set1_master_key(s, secret.data(), secret.size());
      SSL_SESSION_set_cipher(s, SSL_CIPHER_find(ssl_, cs));
      SSL_SESSION_set_protocol_version(s, DTLS1_2_VERSION);
      SSL_set_session(ssl_, s);
      SSL_SESSION_free(s);
    }
    const bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok && SSL_session_reused(ssl_);
  }

  // Starts over on the same socket, as a client does that lost its channel.
  void Restart() {
    BIO* b = SSL_get_rbio(ssl_);
    BIO_up_ref(b);
    SSL_free(ssl_);
    ssl_ = SSL_new(ctx_);
    SSL_set_bio(ssl_, b, b);
  }

  void Send(const Bytes& d) { ASSERT_EQ(SSL_write(ssl_, d.data(), static_cast<int>(d.size())), static_cast<int>(d.size())); }
  void SendRaw(const Bytes& d) { (void)::send(fd_, d.data(), d.size(), 0); }
  int Fd() const { return fd_; }
  void SetRecvTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    BIO_ctrl(SSL_get_rbio(ssl_), BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
  }
  // The next record, or none on timeout, close or error.
  std::optional<Bytes> Recv() {
    Bytes buf(4096);
    const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    ERR_clear_error();
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A client's handshake kept in memory, one flight at a time: it stops
// wherever the test stops feeding it.
class HelloWriter {
 public:
  explicit HelloWriter(const Resume& r = {}) {
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, 1400);
    if (!r.sid_hex.empty()) {
      const Bytes id = FromHex(r.sid_hex), secret = FromHex(r.secret_hex);
      const unsigned char cs[2] = {static_cast<unsigned char>(r.suite >> 8), static_cast<unsigned char>(r.suite)};
      SSL_SESSION* s = SSL_SESSION_new();
      SSL_SESSION_set1_id(s, id.data(), static_cast<unsigned int>(id.size()));
      SSL_SESSION_set1_master_key(s, secret.data(), secret.size());
      SSL_SESSION_set_cipher(s, SSL_CIPHER_find(ssl_, cs));
      SSL_SESSION_set_protocol_version(s, DTLS1_2_VERSION);
      SSL_set_session(ssl_, s);
      SSL_SESSION_free(s);
    }
  }
  ~HelloWriter() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // The client's next flight after taking `answer` (nothing: its first).
  Bytes Next(const Bytes& answer = {}) {
    if (!answer.empty()) BIO_write(in_, answer.data(), static_cast<int>(answer.size()));
    (void)SSL_connect(ssl_);
    ERR_clear_error();
    char* p = nullptr;
    const long n = BIO_get_mem_data(out_, &p);
    Bytes d(p, p + n);
    (void)BIO_reset(out_);
    return d;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO *in_ = nullptr, *out_ = nullptr;
};

bool IsHelloVerify(const Bytes& d) { return d.size() > 13 && d[0] == 22 && d[13] == 3; }
bool IsServerHello(const Bytes& d) { return d.size() > 13 && d[0] == 22 && d[13] == 2; }

// The next datagram on fd within `wait`, or none.
std::optional<Bytes> RecvRaw(int fd, std::chrono::milliseconds wait) {
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes buf(4096);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// A socket of its own (a new source port) towards the listener.
int NewSocket(uint16_t port, const char* source = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (source) BindSource(fd, source);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// A 14-byte datagram that looks like the start of a ClientHello.
const Bytes kForgedHello = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};

Bytes Packet(uint8_t tag, std::size_t len) {
  Bytes p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(tag + i % 5);
  return p;
}

Bytes Framed(uint8_t type, const Bytes& body) {
  Bytes d(1 + body.size());
  d[0] = type;
  std::copy(body.begin(), body.end(), d.begin() + 1);
  return d;
}

class DtlsServerTest : public ::testing::Test {
 protected:
  struct Tunnel {
    std::shared_ptr<session::Session> sess;
    std::shared_ptr<session::ConnSession> conn;
    std::shared_ptr<TunnelSlot> slot;
    std::string secret;
    Resume resume(uint16_t suite = kAes128) const { return {sess->DtlsSid, secret, suite}; }
  };

  void SetUp() override {
    config::Settings s;
    s.NoCompressLimit = 256;
    config::SetForTest(s);
    DtlsServerOptions o;
    o.handshake_timeout = 2s;  // the wrong-secret case ends on it
    // Quiet channels give their record buffers back soon: every test's
    // traffic also sets them up again.
    o.idle_buffers = 100ms;
    Listen(o);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void Listen(DtlsServerOptions o) {
    o.clock = [this] { return std::chrono::steady_clock::now() + skew_.load(); };
    // What the channel hands to the device side, kept per connection.
    o.payload_in = [this](session::ConnSession& c, std::span<const uint8_t> p) {
      std::lock_guard lock(mu_);
      got_[&c].emplace_back(p.begin(), p.end());
      cv_.notify_all();
      return false;
    };
    auto srv = ListenDtls(io_, "127.0.0.1:0", std::move(o));
    ASSERT_TRUE(srv) << srv.error();
    server_ = std::move(*srv);
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    server_.reset();
    // Channels end before their executor goes: the close signal's waiters
    // must not outlive the threads they resume on.
    for (auto& t : tunnels_) {
      if (auto d = t.conn->GetDtlsSession()) d->Close();
      std::lock_guard lock(t.sess->mux);
      t.sess->CSess = nullptr;
    }
    std::this_thread::sleep_for(200ms);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // A registered session with a live connection, as the tunnel set-up leaves it.
  Tunnel NewTunnel(bool live = true) {
    Tunnel t;
    t.sess = session::NewSession();
    t.secret = RandomHex(48);
    t.conn = std::make_shared<session::ConnSession>(t.sess, session::Ip2long("10.100.0.9"), io_.get_executor());
    // The channel moves to a tunnel thread, as in the gateway.
    t.slot = TakeTunnelSlot();
    {
      std::lock_guard lock(t.sess->mux);
      t.conn->MasterSecret = t.secret;
      t.conn->CstpDpd = 30;
      t.conn->DataExecutor = t.slot->Executor();
      if (live) {
        t.sess->CSess = t.conn;
        t.sess->IsActive = true;
      }
    }
    tunnels_.push_back(t);
    return t;
  }

  // The next packet the channel handed to the device side.
  std::optional<Bytes> FromClient(const Tunnel& t) {
    std::unique_lock lock(mu_);
    auto& q = got_[t.conn.get()];
    if (!cv_.wait_for(lock, 3s, [&] { return !q.empty(); })) return std::nullopt;
    Bytes p = std::move(q.front());
    q.pop_front();
    return p;
  }
  // A new client resumes `t`, and a packet it sends reaches the device side.
  void ResumeAndCarry(const Tunnel& t) {
    Client c(server_->Port());
    ASSERT_TRUE(c.Connect(t.resume()));
    const Bytes ip = Packet(0x45, 60);
    c.Send(Framed(0x00, ip));
    EXPECT_EQ(FromClient(t), ip);
  }
  // A packet from the device towards the client, sent where the channel runs.
  void ToClient(const Tunnel& t, const Bytes& packet) {
    auto d = t.conn->GetDtlsSession();
    ASSERT_TRUE(d && d->Sender);
    const session::CmpEncoding* codec;
    {
      std::lock_guard lock(t.sess->mux);
      codec = t.conn->DtlsPickCmp;
    }
    std::promise<int64_t> done;
    asio::post(d->Sender->Executor(), [&] {
      Bytes buf(1 + packet.size());
      std::copy(packet.begin(), packet.end(), buf.begin() + 1);
      done.set_value(SendDtlsPacket(codec, 256, *d->Sender, buf.data(), packet.size()));
    });
    EXPECT_GE(done.get_future().get(), 0);
  }
  template <class Channel>
  bool WaitChannelReplaced(const Tunnel& t, const Channel& old) {
    for (int i = 0; i < 300; ++i) {
      auto now = t.conn->GetDtlsSession();
      if (now && now != old) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool WaitDtlsActive(const Tunnel& t, bool active) {
    for (int i = 0; i < 300; ++i) {
      if ((t.conn->GetDtlsSession() != nullptr) == active) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A verified hello as a client sends it from `fd`, after the
  // HelloVerifyRequest its first hello gets; empty when none came.
  static Bytes VerifiedHello(int fd, HelloWriter& w) {
    const Bytes first = w.Next();
    (void)::send(fd, first.data(), first.size(), 0);
    auto verify = RecvRaw(fd, 2s);
    if (!verify || !IsHelloVerify(*verify)) return {};
    return w.Next(*verify);
  }
  // What the listener answers to a verified hello of `r` from a new port
  // of `source`: a ServerHello when the handshake was let in. The
  // handshake is left waiting for the client's next flight.
  std::optional<Bytes> HalfHandshake(const Resume& r, const char* source = nullptr) {
    const int fd = NewSocket(server_->Port(), source);
    open_.push_back(fd);
    HelloWriter w(r);
    const Bytes hello = VerifiedHello(fd, w);
    if (hello.empty()) {
      ADD_FAILURE() << "no HelloVerifyRequest";
      return std::nullopt;
    }
    (void)::send(fd, hello.data(), hello.size(), 0);
    return RecvRaw(fd, 500ms);
  }

  asio::io_context io_;
  std::vector<int> open_;  // sockets closed at the end
  std::atomic<std::chrono::steady_clock::duration> skew_{};  // of the cookies' clock
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::unique_ptr<DtlsServer> server_;
  std::vector<std::thread> threads_;
  std::vector<Tunnel> tunnels_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const session::ConnSession*, std::deque<Bytes>> got_;
};

TEST_F(DtlsServerTest, ResumedChannelCarriesEveryDatagramTypeOnBothSuites) {
  for (uint16_t suite : {kAes256, kAes128}) {
    SCOPED_TRACE(suite == kAes256 ? "AES256" : "AES128");
    Tunnel t = NewTunnel();
    Client c(server_->Port());
    ASSERT_TRUE(c.Connect(t.resume(suite)));
    ASSERT_TRUE(WaitDtlsActive(t, true));

    const Bytes ip1 = Packet(0x45, 60);
    c.Send(Framed(0x00, ip1));
    EXPECT_EQ(FromClient(t), ip1);
    // The channel stamps the time just after handing the packet over.
    for (int i = 0; i < 100 && t.conn->LastDataTime.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(t.conn->LastDataTime.load(), 0);

    // DPD is answered with its payload, as MTU probing needs.
    const Bytes probe = Packet(0x11, 1200);
    c.Send(Framed(0x03, probe));
    EXPECT_EQ(c.Recv(), Framed(0x04, probe));

    // Keepalives and DPD answers are taken and ignored: the next thing on
    // the device side is the packet sent after them.
    c.Send({0x07});
    c.Send(Framed(0x04, probe));
    const Bytes ip2 = Packet(0x46, 100);
    c.Send(Framed(0x00, ip2));
    EXPECT_EQ(FromClient(t), ip2);

    const Bytes down = Packet(0x47, 1400);
    ToClient(t, down);
    EXPECT_EQ(c.Recv(), Framed(0x00, down));

    // A disconnect ends only the DTLS channel, with the user's logout code.
    c.Send({0x05});
    ASSERT_TRUE(WaitDtlsActive(t, false));
    EXPECT_FALSE(t.conn->IsClosed());
    {
      std::lock_guard lock(t.sess->mux);
      EXPECT_EQ(t.conn->UserLogoutCode, 2);
    }

    // The tunnel may resume again later.
    Client again(server_->Port());
    ASSERT_TRUE(again.Connect(t.resume(suite)));
    const Bytes ip3 = Packet(0x48, 80);
    again.Send(Framed(0x00, ip3));
    EXPECT_EQ(FromClient(t), ip3);
  }
}

TEST_F(DtlsServerTest, LzsBothWaysWhenAgreed) {
  const session::CmpEncoding& lzs = session::Lzs();
  Bytes packed(2048);
  const Bytes big = Packet(0x45, 1000);
  auto n = lzs.Compress(big, packed);
  ASSERT_TRUE(n);
  packed.resize(*n);
  const Bytes marker = Packet(0x50, 40);
  {
    // Without the codec a compressed datagram is dropped.
    Tunnel plain = NewTunnel();
    Client c(server_->Port());
    ASSERT_TRUE(c.Connect(plain.resume()));
    ASSERT_TRUE(WaitDtlsActive(plain, true));
    c.Send(Framed(0x08, packed));
    c.Send(Framed(0x00, marker));
    EXPECT_EQ(FromClient(plain), marker);
  }

  // The codec is agreed at the tunnel set-up, before the channel opens.
  Tunnel t = NewTunnel();
  {
    std::lock_guard lock(t.sess->mux);
    t.conn->DtlsPickCmp = &lzs;
  }
  Client c(server_->Port());
  ASSERT_TRUE(c.Connect(t.resume()));
  ASSERT_TRUE(WaitDtlsActive(t, true));
  c.Send(Framed(0x08, packed));
  EXPECT_EQ(FromClient(t), big);
  c.Send(Framed(0x08, {0xff, 0xff, 0xff}));  // does not decompress: dropped
  c.Send(Framed(0x00, marker));
  EXPECT_EQ(FromClient(t), marker);

  // Large compressible packets go out compressed, small ones plain.
  ToClient(t, big);
  auto got = c.Recv();
  ASSERT_TRUE(got);
  ASSERT_EQ((*got)[0], 0x08);
  Bytes back(2048);
  auto m = lzs.Uncompress(Bytes(got->begin() + 1, got->end()), back);
  ASSERT_TRUE(m);
  back.resize(*m);
  EXPECT_EQ(back, big);
  const Bytes small = Packet(0x45, 200);
  ToClient(t, small);
  EXPECT_EQ(c.Recv(), Framed(0x00, small));
}

TEST_F(DtlsServerTest, RefusedResumptionsLeaveTheGatewayServing) {
  Tunnel good = NewTunnel();
  Tunnel idle = NewTunnel(false);  // registered, no live connection
  {
    SCOPED_TRACE("wrong master secret");
    Client bad(server_->Port());
    EXPECT_FALSE(bad.Connect({good.sess->DtlsSid, RandomHex(48)}));
    EXPECT_EQ(good.conn->GetDtlsSession(), nullptr);
  }
  // The rest are dropped, unanswered, before a handshake starts.
  struct Case {
    const char* what;
    Resume resume;
  };
  const std::vector<Case> cases = {
      {"session id never announced", {RandomHex(32), good.secret}},
      {"no session id (full handshake)", {"", ""}},
      {"session without a live tunnel", {idle.sess->DtlsSid, idle.secret}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HalfHandshake(c.resume), std::nullopt);
    EXPECT_EQ(good.conn->GetDtlsSession(), nullptr);
  }
  ResumeAndCarry(good);
}

TEST_F(DtlsServerTest, SecondChannelOfALiveTunnelIsClosed) {
  Tunnel t = NewTunnel();
  Client first(server_->Port());
  ASSERT_TRUE(first.Connect(t.resume()));
  ASSERT_TRUE(WaitDtlsActive(t, true));
  Client second(server_->Port());
  ASSERT_TRUE(second.Connect(t.resume()));  // the handshake itself resumes
  EXPECT_EQ(second.Recv(), std::nullopt);   // then close_notify
  const Bytes ip = Packet(0x45, 60);
  first.Send(Framed(0x00, ip));
  EXPECT_EQ(FromClient(t), ip);
  ToClient(t, ip);
  EXPECT_EQ(first.Recv(), Framed(0x00, ip));
}

TEST_F(DtlsServerTest, ClientStartingOverFromItsAddressReplacesItsChannel) {
  Tunnel t = NewTunnel();
  Client c(server_->Port());
  ASSERT_TRUE(c.Connect(t.resume()));
  ASSERT_TRUE(WaitDtlsActive(t, true));
  const auto old_channel = t.conn->GetDtlsSession();
  c.Restart();
  ASSERT_TRUE(c.Connect(t.resume()));
  // The client is done once its last flight is out, the gateway only once
  // that flight has arrived: send after it has taken the new channel.
  ASSERT_TRUE(WaitChannelReplaced(t, old_channel));
  const Bytes ip = Packet(0x45, 60);
  c.Send(Framed(0x00, ip));
  EXPECT_EQ(FromClient(t), ip);
  ToClient(t, ip);
  EXPECT_EQ(c.Recv(), Framed(0x00, ip));
}

TEST_F(DtlsServerTest, PeersAreKeptApart) {
  Tunnel a = NewTunnel(), b = NewTunnel();
  Client ca(server_->Port()), cb(server_->Port());
  ASSERT_TRUE(ca.Connect(a.resume(kAes256)));
  ASSERT_TRUE(cb.Connect(b.resume(kAes128)));
  const Bytes pa = Packet(0x10, 70), pb = Packet(0x20, 90);
  cb.Send(Framed(0x00, pb));
  ca.Send(Framed(0x00, pa));
  EXPECT_EQ(FromClient(a), pa);
  EXPECT_EQ(FromClient(b), pb);
  ToClient(b, pb);
  ToClient(a, pa);
  EXPECT_EQ(ca.Recv(), Framed(0x00, pa));
  EXPECT_EQ(cb.Recv(), Framed(0x00, pb));
}

TEST_F(DtlsServerTest, HandshakeInProgressDoesNotHoldUpOthers) {
  DtlsServerOptions o;
  o.handshake_timeout = 60s;
  Listen(o);
  Tunnel t = NewTunnel(), other = NewTunnel();
  // A peer that gets as far as its verified hello and then sends nothing:
  // its handshake waits for the rest the whole minute.
  const int silent = NewSocket(server_->Port());
  HelloWriter half(other.resume());
  const Bytes first = half.Next();
  (void)::send(silent, first.data(), first.size(), 0);
  auto verify = RecvRaw(silent, 2s);
  ASSERT_TRUE(verify && IsHelloVerify(*verify));
  const Bytes second = half.Next(*verify);
  (void)::send(silent, second.data(), second.size(), 0);
  auto server_hello = RecvRaw(silent, 2s);  // the handshake is under way
  ASSERT_TRUE(server_hello && (*server_hello)[0] == 22);
  auto f = std::async(std::launch::async, [&] {
    Client c(server_->Port());
    if (!c.Connect(t.resume())) return false;
    c.Send(Framed(0x03, {1, 2, 3}));
    return c.Recv() == Framed(0x04, {1, 2, 3});
  });
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the second peer waited for the first";
  EXPECT_TRUE(f.get());
  ::close(silent);
}

TEST_F(DtlsServerTest, EmptyAndOversizeDatagramsAreDropped) {
  Tunnel t = NewTunnel();
  Client c(server_->Port());
  ASSERT_TRUE(c.Connect(t.resume()));
  c.SendRaw({});                                  // an empty UDP datagram
  c.Send(Framed(0x00, Packet(0x45, BufferSize)));  // larger than a packet buffer
  const Bytes ip = Packet(0x45, 60);
  c.Send(Framed(0x00, ip));
  EXPECT_EQ(FromClient(t), ip);
  // A packet of a full buffer has no room for the type byte: not sent.
  ToClient(t, Packet(0x46, BufferSize));
  ToClient(t, ip);
  EXPECT_EQ(c.Recv(), Framed(0x00, ip));
}

// Datagrams that pile up while the tunnel's thread is busy all arrive, in
// order, however many more than the channel's queue holds; a batch of
// sends towards the client leaves whole, in order.
// Receive buffers belong to the tunnel thread, not to its channels: a
// channel that had a burst (64 datagrams piled up while its thread was
// busy) and is idle again costs less than one batch of them (64 buffers
// of 4 KiB), its client's state here included.
TEST_F(DtlsServerTest, IdleChannelsKeepNoReceiveBuffers) {
  StartTunnelThreads(1);
  constexpr int kChannels = 12;
  std::vector<Tunnel> ts;
  std::vector<std::unique_ptr<Client>> cs;
  for (int i = 0; i < kChannels; ++i) {
    ts.push_back(NewTunnel());
    cs.push_back(std::make_unique<Client>(server_->Port()));
  }
  const Bytes first = Packet(0x45, 60);
  auto open_and_burst = [&](int i) {
    ASSERT_TRUE(cs[i]->Connect(ts[i].resume()));
    cs[i]->Send(Framed(0x00, first));
    ASSERT_EQ(FromClient(ts[i]), first);
    std::promise<void> release, held;
    asio::post(ts[i].slot->Executor(), [&] {
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    for (int k = 0; k < 64; ++k) cs[i]->Send(Framed(0x00, Packet(0x45, 1000)));
    release.set_value();
    for (int k = 0; k < 64; ++k) ASSERT_TRUE(FromClient(ts[i])) << "channel " << i << ", datagram " << k;
  };
  open_and_burst(0);
  const std::size_t before = ::mallinfo2().uordblks;
  for (int i = 1; i < kChannels; ++i) open_and_burst(i);
  const std::size_t after = ::mallinfo2().uordblks;
  for (const auto& t : ts)
    if (t.slot->Executor() != ts.front().slot->Executor())
      GTEST_SKIP() << "more than one tunnel thread was started before this test";
  const std::size_t per_channel = (after > before ? after - before : 0) / (kChannels - 1);
  std::printf("bytes in use per idle channel, with its client: %zu\n", per_channel);
  EXPECT_LT(per_channel, 64 * (dtls::kMaxDatagram + 1));
}

// A quiet channel gives OpenSSL's record buffers back (16 KiB to read, 4
// KiB to write) and sets them up again for whatever comes next, either way.
TEST_F(DtlsServerTest, QuietChannelsGiveBackTheirRecordBuffers) {
  // Long enough for every channel to be busy at once before the count.
  server_.reset();
  DtlsServerOptions o;
  o.idle_buffers = 2s;
  Listen(o);
  constexpr int kChannels = 12;
  std::vector<Tunnel> ts;
  std::vector<std::unique_ptr<Client>> cs;
  const Bytes ip = Packet(0x45, 60), probe = Packet(0x11, 1200);
  // The gateway's side first: after the give-back, a write that finds no buffer.
  auto both_ways = [&](int i) {
    ToClient(ts[i], ip);
    ASSERT_EQ(cs[i]->Recv(), Framed(0x00, ip)) << "channel " << i;
    cs[i]->Send(Framed(0x00, ip));
    ASSERT_EQ(FromClient(ts[i]), ip) << "channel " << i;
    cs[i]->Send(Framed(0x03, probe));
    ASSERT_EQ(cs[i]->Recv(), Framed(0x04, probe)) << "channel " << i;
  };
  for (int i = 0; i < kChannels; ++i) {
    ts.push_back(NewTunnel());
    cs.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(cs[i]->Connect(ts[i].resume()));
    ASSERT_TRUE(WaitDtlsActive(ts[i], true));
  }
  for (int i = 0; i < kChannels; ++i) both_ways(i);
#ifdef TV_SANITIZE
  // The sanitizer's allocator is not glibc's: only the channels' working
  // after the give-back is checked there.
  std::this_thread::sleep_for(o.idle_buffers + 1s);
#else
  const std::size_t busy = ::mallinfo2().uordblks;
  constexpr std::size_t kGiven = kChannels * 12 * 1024;
  std::size_t quiet = busy;
  for (int k = 0; k < 200 && (quiet >= busy || busy - quiet < kGiven); ++k) {
    std::this_thread::sleep_for(100ms);
    quiet = ::mallinfo2().uordblks;
  }
  EXPECT_GE(quiet < busy ? busy - quiet : 0, kGiven);
#endif
  for (int i = 0; i < kChannels; ++i) both_ways(i);
}

TEST_F(DtlsServerTest, BurstsArriveWholeAndInOrder) {
  Tunnel t = NewTunnel();
  Client c(server_->Port());
  ASSERT_TRUE(c.Connect(t.resume()));
  const Bytes first = Packet(0x45, 60);
  c.Send(Framed(0x00, first));
  ASSERT_EQ(FromClient(t), first);  // the channel runs on the tunnel's thread now
  constexpr int kBurst = 300;
  std::promise<void> release;
  std::promise<void> held;
  asio::post(t.slot->Executor(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::vector<Bytes> sent;
  for (int i = 0; i < kBurst; ++i) {
    Bytes p = Packet(0x45, 40 + i % 50);
    p[4] = static_cast<uint8_t>(i >> 8);
    p[5] = static_cast<uint8_t>(i);
    c.Send(Framed(0x00, p));
    sent.push_back(std::move(p));
  }
  release.set_value();
  for (int i = 0; i < kBurst; ++i) {
    auto got = FromClient(t);
    ASSERT_TRUE(got) << "datagram " << i << " lost";
    ASSERT_EQ(*got, sent[i]) << "datagram " << i;
  }

  auto d = t.conn->GetDtlsSession();
  ASSERT_TRUE(d && d->Sender);
  std::promise<bool> done;
  asio::post(d->Sender->Executor(), [&] {
    bool ok = true;
    d->Sender->BeginBatch();
    // Two calls' worth, within what the client's socket buffer holds.
    for (int i = 0; i < 128; ++i) {
      const Bytes& p = sent[i];
      Bytes buf(1 + p.size());
      std::copy(p.begin(), p.end(), buf.begin() + 1);
      ok = ok && SendDtlsPacket(nullptr, 256, *d->Sender, buf.data(), p.size()) > 0;
    }
    d->Sender->EndBatch();
    done.set_value(ok);
  });
  ASSERT_TRUE(done.get_future().get());
  for (int i = 0; i < 128; ++i) ASSERT_EQ(c.Recv(), Framed(0x00, sent[i])) << "datagram " << i;
}

// Nothing is kept for an address that has not echoed its cookie: a flood
// of handshake-looking datagrams, each from a new port of one host, leaves
// the handshake slots free, so that other clients' hellos are answered and
// a client resumes; a hello is answered by a HelloVerifyRequest no larger
// than itself, anything else from an unknown address by nothing.
TEST_F(DtlsServerTest, UnverifiedSourcesHoldNoHandshakeSlot) {
  Listen({});  // the gateway's slots and handshake time
  const uint16_t port = server_->Port();
  Tunnel t = NewTunnel();
  const Bytes hello = HelloWriter().Next();
  ASSERT_GT(hello.size(), 60u);
  struct Junk {
    const char* what;
    Bytes d;
  };
  const std::vector<Junk> junk = {
      {"one handshake byte", {22}},
      {"14-byte hello", kForgedHello},
      {"hello that never echoes its cookie", hello},
      {"change cipher spec", {20, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
      {"application data", Framed(23, Packet(0xfe, 40))},
  };
  for (const auto& j : junk) {
    SCOPED_TRACE(j.what);
    const int fd = NewSocket(port);
    (void)::send(fd, j.d.data(), j.d.size(), 0);
    auto answer = RecvRaw(fd, 300ms);
    ::close(fd);
    if (j.d == hello) {
      ASSERT_TRUE(answer && IsHelloVerify(*answer));
      EXPECT_LE(answer->size(), hello.size());
      std::printf("HelloVerifyRequest %zu bytes for a ClientHello of %zu\n", answer->size(), hello.size());
    } else {
      EXPECT_EQ(answer, std::nullopt);
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> flooded{0};
  std::thread flood([&] {
    // 2000 a second, each from a new port.
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop.load(); ++i) {
      const int fd = NewSocket(port);
      const Bytes& d = junk[static_cast<std::size_t>(i) % junk.size()].d;
      (void)::send(fd, d.data(), d.size(), 0);
      ::close(fd);
      flooded.fetch_add(1);
      next += 500us;
      std::this_thread::sleep_until(next);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const int fd = NewSocket(port);
    (void)::send(fd, hello.data(), hello.size(), 0);
    auto answer = RecvRaw(fd, 500ms);
    ::close(fd);
    if (answer && IsHelloVerify(*answer)) ++answered;
    std::this_thread::sleep_for(50ms);
  }
  Client c(port);
  const bool resumed = c.Connect(t.resume());
  stop.store(true);
  flood.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("flood of %d datagrams (%.0f a second): %d of 20 hellos answered\n", flooded.load(), flooded.load() / secs,
              answered);
  EXPECT_GE(answered, 16);
  ASSERT_TRUE(resumed);
  const Bytes ip = Packet(0x45, 60);
  c.Send(Framed(0x00, ip));
  EXPECT_EQ(FromClient(t), ip);
}

// Datagrams from a channel's own address and port that are not its
// traffic (forged by anyone who knows the address, or a new handshake that
// never completes) leave the channel its socket and its traffic: a 5 Hz
// DPD ping over it loses next to nothing. TV_DTLS_PINGS sets the number of
// pings (default 25).
TEST_F(DtlsServerTest, HandshakeRecordsFromAChannelsAddressLeaveItServing) {
  Tunnel t = NewTunnel();
  Client c(server_->Port());
  ASSERT_TRUE(c.Connect(t.resume()));
  ASSERT_TRUE(WaitDtlsActive(t, true));
  c.SetRecvTimeout(150ms);
  HelloWriter half(t.resume());
  const Bytes first = half.Next();
  struct Case {
    const char* what;
    std::function<void()> send;
  };
  const std::vector<Case> cases = {
      {"14-byte hello", [&] { c.SendRaw(kForgedHello); }},
      {"one handshake byte", [&] { c.SendRaw({22}); }},
      {"hello without a cookie", [&] { c.SendRaw(first); }},
      {"change cipher spec", [&] { c.SendRaw({20, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}); }},
      {"resumption with its cookie, never finished",
       [&] {
         c.SendRaw(first);
         for (int i = 0; i < 10; ++i) {
           auto d = RecvRaw(c.Fd(), 200ms);
           if (d && IsHelloVerify(*d)) {
             c.SendRaw(half.Next(*d));
             return;
           }
         }
         ADD_FAILURE() << "no HelloVerifyRequest";
       }},
  };
  int pings = 25;
  if (const char* e = std::getenv("TV_DTLS_PINGS")) pings = std::max(std::atoi(e), 10);
  int lost = 0;
  std::size_t next_case = 0;
  for (int i = 0; i < pings; ++i) {
    const auto slot = std::chrono::steady_clock::now() + 200ms;
    if (next_case < cases.size() && i == static_cast<int>((next_case + 1) * pings / (cases.size() + 1))) {
      std::printf("ping %d: %s\n", i, cases[next_case].what);
      cases[next_case++].send();
    }
    const Bytes probe = Framed(0x03, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x55});
    c.Send(probe);
    Bytes want = probe;
    want[0] = 0x04;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < slot) {
      auto r = c.Recv();
      if (!r) break;
      got = *r == want;
    }
    if (!got) ++lost;
    std::this_thread::sleep_until(slot);
  }
  std::printf("pings lost: %d of %d\n", lost, pings);
  EXPECT_LE(lost, pings / 5);
  c.SetRecvTimeout(2s);
  const Bytes ip = Packet(0x45, 60);
  c.Send(Framed(0x00, ip));
  EXPECT_EQ(FromClient(t), ip);
  ToClient(t, ip);
  EXPECT_EQ(c.Recv(), Framed(0x00, ip));
}

// The gateway listens dual-stack: an IPv4 client comes as a mapped IPv6
// address, and must count as itself, not with every IPv4 client in ::ffff:0:0/96.
TEST(DtlsSource, AddressesCountAsTheirClients) {
  struct Case {
    const char* address;
    const char* text;
    const char* source;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7", "192.0.2.7:4000", "192.0.2.7"},
      {"::ffff:198.51.100.7", "198.51.100.7:4000", "198.51.100.7"},
      {"2001:db8:1:2:3:4:5:6", "[2001:db8:1:2:3:4:5:6]:4000", "2001:db8:1:2::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const asio::ip::udp::endpoint ep(asio::ip::make_address(c.address), 4000);
    EXPECT_EQ(PeerText(ep), c.text);
    EXPECT_EQ(SourceOf(ep), c.source);
  }
}

// One session holds one handshake slot however many ports it sends its
// verified hellos from: the newest is let in, the older one ends, and
// another session's hellos from the same address still get their
// ServerHello, as does the client that then resumes.
TEST_F(DtlsServerTest, OneHandshakePerSession) {
  DtlsServerOptions o;
  o.handshake_timeout = 60s;  // nothing ends on its own during the test
  o.max_handshakes = 8;
  Listen(o);
  Tunnel attacker = NewTunnel(), other = NewTunnel();
  int attacks = 0;
  for (int i = 0; i < 24; ++i) {
    auto answer = HalfHandshake(attacker.resume());
    if (answer && IsServerHello(*answer)) ++attacks;
  }
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    auto answer = HalfHandshake(other.resume());
    if (answer && IsServerHello(*answer)) ++served;
  }
  std::printf("ServerHello for %d of 24 hellos of one session, then %d of 20 of another\n", attacks, served);
  EXPECT_EQ(attacks, 24);  // each newer hello replaces the older
  EXPECT_EQ(served, 20);
  ResumeAndCarry(other);
}

// A few handshakes at once from one source address; past them its hellos
// go unanswered while other addresses are served, and a session's newer
// hello still replaces its older one.
TEST_F(DtlsServerTest, AFewHandshakesPerAddress) {
  DtlsServerOptions o;
  o.handshake_timeout = 60s;
  o.max_source_handshakes = 4;
  Listen(o);
  std::vector<Tunnel> ts;
  for (int i = 0; i < 6; ++i) ts.push_back(NewTunnel());
  struct Case {
    const char* what;
    std::size_t tunnel;
    const char* source;
    bool served;
  };
  const std::vector<Case> cases = {
      {"first of the address", 0, "127.0.0.1", true},
      {"second", 1, "127.0.0.1", true},
      {"third", 2, "127.0.0.1", true},
      {"fourth", 3, "127.0.0.1", true},
      {"fifth, over the bound", 4, "127.0.0.1", false},
      {"newer hello of a session in progress", 0, "127.0.0.1", true},
      {"another address", 4, "127.0.0.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = HalfHandshake(ts[c.tunnel].resume(), c.source);
    EXPECT_EQ(answer && IsServerHello(*answer), c.served);
  }
  Client c(server_->Port(), "127.0.0.2");
  ASSERT_TRUE(c.Connect(ts[5].resume()));
}

// Verified hellos that could never resume (no session id, or one never
// announced), replayed from many ports, get no answer at all and add a
// line or two to the output, not one each; the listener keeps serving.
TEST_F(DtlsServerTest, RefusedHellosAreDroppedWithBoundedLines) {
  constexpr int kPorts = 200, kReplays = 100;
  std::vector<std::pair<int, Bytes>> hellos;
  for (int i = 0; i < kPorts; ++i) {
    const int fd = NewSocket(server_->Port());
    open_.push_back(fd);
    HelloWriter w(i % 2 ? Resume{RandomHex(32), RandomHex(48)} : Resume{});
    Bytes h = VerifiedHello(fd, w);
    ASSERT_FALSE(h.empty()) << "port " << i;
    hellos.emplace_back(fd, std::move(h));
  }
  ::testing::internal::CaptureStderr();
  for (int r = 0; r < kReplays; ++r) {
    for (const auto& [fd, h] : hellos) (void)::send(fd, h.data(), h.size(), 0);
    std::this_thread::sleep_for(2ms);  // within the listener's socket buffer
  }
  std::this_thread::sleep_for(500ms);
  Tunnel t = NewTunnel();
  Client c(server_->Port());
  const bool resumed = c.Connect(t.resume());
  const std::string out = ::testing::internal::GetCapturedStderr();
  int answers = 0;
  Bytes buf(4096);
  for (const auto& [fd, h] : hellos)
    while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++answers;
  const auto lines = std::count(out.begin(), out.end(), '\n');
  std::printf("%d refused hellos: %d answers, %ld lines\n%s", kPorts * kReplays, answers, static_cast<long>(lines),
              out.c_str());
  EXPECT_EQ(answers, 0);
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2);
  EXPECT_NE(out.find("from 127.0.0.1:"), std::string::npos);
  EXPECT_TRUE(resumed);
}

// Cookies are good for one to two minutes: a hello that echoes one from
// 130 s earlier gets a fresh HelloVerifyRequest, whose cookie then works.
TEST_F(DtlsServerTest, ExpiredCookieGetsAFreshHelloVerify) {
  Tunnel t = NewTunnel();
  struct Case {
    const char* what;
    std::chrono::seconds age;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"fresh", 0s, true},
      {"a minute old", 60s, true},
      {"130 s old", 130s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = NewSocket(server_->Port());
    open_.push_back(fd);
    HelloWriter w(t.resume());
    const Bytes hello = VerifiedHello(fd, w);
    ASSERT_FALSE(hello.empty());
    skew_.store(skew_.load() + c.age);
    (void)::send(fd, hello.data(), hello.size(), 0);
    auto answer = RecvRaw(fd, 2s);
    ASSERT_TRUE(answer);
    if (c.accepted) {
      EXPECT_TRUE(IsServerHello(*answer));
      continue;
    }
    ASSERT_TRUE(IsHelloVerify(*answer));
    // The same hello with the new cookie in place of the old.
    ASSERT_TRUE(answer->size() >= 60 && (*answer)[27] == 32);
    Bytes again = hello;
    const std::size_t at = 13 + 12 + 2 + 32 + 1 + again[13 + 12 + 2 + 32];
    ASSERT_TRUE(again.size() > at + 32 && again[at] == 32);
    std::copy(answer->begin() + 28, answer->begin() + 60, again.begin() + static_cast<std::ptrdiff_t>(at + 1));
    (void)::send(fd, again.data(), again.size(), 0);
    auto next = RecvRaw(fd, 2s);
    EXPECT_TRUE(next && IsServerHello(*next));
  }
}

}  // namespace
}  // namespace tvpn::internal::core
