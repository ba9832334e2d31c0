// tunnel-load: the benchmark's own tunnel client. It logs in like a client,
// opens CSTP tunnels (and DTLS channels) and either carries a TUN device's
// traffic per tunnel, one thread each, or holds many idle tunnels from one
// thread. Frames towards the gateway are batched: every packet the device
// has is framed, encrypted into memory and sent in one write. Its devices
// use the kernel's offloads as the gateway's do (tun_offload.h).
//
//   tunnel-load --server HOST:PORT --user NAME --password PW [--tunnels N]
//               [--tun PREFIX] [--dtls] [--mtu N]
//
// For each tunnel it prints "tunnel I ADDR MTU DEVICE DTLS(0|1)", then
// "ready"; it runs until SIGINT or SIGTERM and then sends disconnect frames.
// Like a client, every tunnel sends a keepalive at the interval the gateway
// announced (X-CSTP-Keepalive, else X-CSTP-DPD), from the moment it is open,
// also while the others are still being opened.
// The certificate is not checked: it talks only to the benchmark's gateway.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tarnvale-vpn-server/internal/core/cstp/cstp_frame_reader.h"
#include "tarnvale-vpn-server/internal/core/tun/tun_offload.h"

namespace {

using tvpn::internal::core::CstpFrameReader;
using tvpn::internal::core::CutSegment;
using tvpn::internal::core::DeviceRead;
using tvpn::internal::core::DeviceSink;
using tvpn::internal::core::kCstpHeaderSize;
using tvpn::internal::core::kCstpMaxPayload;
using tvpn::internal::core::kDeviceReadSize;
using tvpn::internal::core::kVnetHeaderSize;
using tvpn::internal::core::ParseDeviceRead;
using tvpn::internal::core::PutCstpHeader;
using tvpn::internal::core::PutVnetHeader;
using tvpn::internal::core::TcpCoalescer;
using tvpn::internal::core::VnetHeader;

std::atomic<bool> stopping{false};
constexpr int kBatch = 64;                      // device reads before one write
constexpr std::size_t kBatchBytes = 512 * 1024;  // about the most one write carries
constexpr int kDefaultKeepalive = 20;  // seconds, when the gateway announces none
// Bytes of records taken from one channel before the thread turns to its
// others: a flood from the gateway must not starve the device or the
// keepalives (the gateway ends a tunnel it hears nothing from).
constexpr std::size_t kReadBudget = 1 << 20;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tunnel-load: %s\n", why.c_str());
  std::exit(1);
}

struct Options {
  std::string host, port = "443", user, password, tun_prefix;
  int tunnels = 1, mtu = 1400;
  bool dtls = false;
};

int Dial(const Options& o, int type) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = type;
  if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res) != 0 || !res) Die("cannot resolve " + o.host);
  int fd = ::socket(res->ai_family, res->ai_socktype, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) Die("cannot connect to " + o.host + ":" + o.port);
  freeaddrinfo(res);
  return fd;
}

SSL_CTX* TlsContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

struct Tls {
  int fd = -1;
  SSL* ssl = nullptr;
};

Tls Connect(const Options& o) {
  Tls t;
  t.fd = Dial(o, SOCK_STREAM);
  int on = 1;
  (void)::setsockopt(t.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  t.ssl = SSL_new(TlsContext());
  SSL_set_fd(t.ssl, t.fd);
  if (SSL_connect(t.ssl) != 1) Die("TLS handshake failed");
  return t;
}

void WriteAll(Tls& t, const std::string& s) {
  if (SSL_write(t.ssl, s.data(), static_cast<int>(s.size())) != static_cast<int>(s.size())) Die("TLS write failed");
}

// The answer's head; bytes read past it stay in `rest`.
std::string ReadHead(Tls& t, std::string& rest) {
  std::string data;
  char buf[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(t.ssl, buf, sizeof buf);
    if (n <= 0) Die("connection closed before the answer's head");
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = data.find("\r\n\r\n") + 4;
  rest = data.substr(end);
  return data.substr(0, end);
}

std::string Header(const std::string& head, const std::string& name) {
  std::smatch m;
  const std::regex re("\r\n" + name + ": ([^\r]*)", std::regex::icase);
  return std::regex_search(head, m, re) ? m[1].str() : std::string();
}

std::string Login(const Options& o) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><config-auth client=\"vpn\" type=\"auth-reply\"><auth><username>" +
      o.user + "</username><password>" + o.password + "</password></auth></config-auth>";
  Tls t = Connect(o);
  WriteAll(t, "POST / HTTP/1.1\r\nHost: " + o.host + "\r\nUser-Agent: OpenConnect-tunnel-load\r\nX-Aggregate-Auth: 1\r\n"
              "X-Transcend-Version: 1\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body);
  std::string rest;
  (void)ReadHead(t, rest);
  char buf[4096];
  for (int n; (n = SSL_read(t.ssl, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  SSL_free(t.ssl);
  ::close(t.fd);
  std::smatch m;
  if (!std::regex_search(rest, m, std::regex("<session-token>([^<]+)</session-token>"))) Die("login refused");
  return m[1].str();
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

std::vector<unsigned char> FromHex(const std::string& h) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

int OpenTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) Die("open /dev/net/tun");
  ifreq ifr{};
  // With the kernel's offloads, as the gateway's devices: 64 KiB segments
  // each way, cut and joined here.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) Die("create " + name);
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) < 0) (void)::ioctl(fd, TUNSETOFFLOAD, 0);
  return fd;
}

class Tunnel final : public DeviceSink {
 public:
  Tunnel(const Options& o, int index) : o_(o) {
    const std::string cookie = Login(o);
    unsigned char secret[48];
    RAND_bytes(secret, sizeof secret);
    tls_ = Connect(o);
    WriteAll(tls_, "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: " + o.host +
                       "\r\nUser-Agent: OpenConnect-tunnel-load\r\nCookie: webvpn=" + cookie +
                       "\r\nX-CSTP-MTU: " + std::to_string(o.mtu) + "\r\nX-CSTP-Base-MTU: 1500\r\n"
                       "X-DTLS-Master-Secret: " + Hex(secret, sizeof secret) +
                       "\r\nX-DTLS12-CipherSuite: ECDHE-RSA-AES128-GCM-SHA256\r\n\r\n");
    std::string rest;
    const std::string head = ReadHead(tls_, rest);
    if (head.rfind("HTTP/1.1 200", 0) != 0) Die("tunnel refused: " + head.substr(0, head.find('\r')));
    addr_ = Header(head, "X-CSTP-Address");
    mtu_ = std::stoi(Header(head, "X-CSTP-MTU"));
    for (const char* name : {"X-CSTP-Keepalive", "X-CSTP-DPD"}) {
      const int s = std::atoi(Header(head, name).c_str());
      if (s > 0) {
        keepalive_ = std::chrono::seconds(s);
        break;
      }
    }
    next_keepalive_ = std::chrono::steady_clock::now() + keepalive_;
    pending_.assign(rest.begin(), rest.end());
    if (!o.tun_prefix.empty()) {
      dev_ = o.tun_prefix + std::to_string(index);
      tun_ = OpenTun(dev_);
    }
    if (o.dtls) OpenDtls(Header(head, "X-DTLS-Session-ID"), Header(head, "X-DTLS-Port"), secret);
    // From here the records go out through memory, a batch per write.
    BIO* mem = BIO_new(OutMethod());
    BIO_set_data(mem, &out_);
    BIO_set_init(mem, 1);
    BIO* sock = BIO_new_socket(tls_.fd, BIO_NOCLOSE);
    SSL_set_bio(tls_.ssl, sock, mem);
    SSL_set_read_ahead(tls_.ssl, 1);
    ::fcntl(tls_.fd, F_SETFL, ::fcntl(tls_.fd, F_GETFL) | O_NONBLOCK);
    std::printf("tunnel %d %s %d %s %d\n", index, addr_.c_str(), mtu_, dev_.empty() ? "-" : dev_.c_str(), dtls_ ? 1 : 0);
    std::fflush(stdout);
  }

  // Handles what is readable; false when the tunnel ended.
  bool OnTls() {
    if (!pending_.empty()) {
      auto p = std::move(pending_);
      if (!Frames(p.data(), p.size())) return false;
    }
    unsigned char buf[16 * 1024 + 256];
    for (std::size_t taken = 0; taken < kReadBudget;) {
      const int n = SSL_read(tls_.ssl, buf, sizeof buf);
      if (n > 0) {
        if (!Frames(buf, static_cast<std::size_t>(n))) return false;
        taken += static_cast<std::size_t>(n);
        continue;
      }
      const int e = SSL_get_error(tls_.ssl, n);
      const unsigned long code = ERR_peek_error();
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ) break;
      char text[256] = "";
      if (code) ERR_error_string_n(code, text, sizeof text);
      why_ = e == SSL_ERROR_ZERO_RETURN ? "the gateway closed the TLS connection"
             : e == SSL_ERROR_SYSCALL   ? std::string("the connection ended: ") + (errno ? std::strerror(errno) : "EOF")
                                        : std::string("TLS: ") + text;
      return false;
    }
    joined_.Flush(*this);
    return Flush();
  }

  // Records read ahead that the socket no longer shows.
  bool TlsPending() const { return SSL_has_pending(tls_.ssl) == 1; }

  bool OnDtls() {
    unsigned char buf[4096];
    for (std::size_t taken = 0; taken < kReadBudget;) {
      const int n = SSL_read(dtls_, buf, sizeof buf);
      if (n <= 0) {
        const int e = SSL_get_error(dtls_, n);
        ERR_clear_error();
        return e == SSL_ERROR_WANT_READ;
      }
      if (buf[0] == 0x00 && tun_ >= 0) joined_.Add(std::span<const uint8_t>(buf + 1, static_cast<std::size_t>(n - 1)), *this);
      taken += static_cast<std::size_t>(n);
    }
    return true;
  }

  void EndDtls() {
    joined_.Flush(*this);
    if (dtls_) SendDatagrams();
  }

  bool WritePacket(const VnetHeader& h, std::span<const uint8_t> p) override {
    uint8_t head[kVnetHeaderSize];
    PutVnetHeader(head, h);
    iovec iov[2] = {{head, sizeof head}, {const_cast<uint8_t*>(p.data()), p.size()}};
    (void)::writev(tun_, iov, 2);
    return true;
  }

  // Reads the device until it would block (or a batch is full), cuts
  // segments into packets and sends every packet.
  bool OnDevice() {
    for (int i = 0; i < kBatch && out_.size() < kBatchBytes && dgram_.held.size() < kBatchBytes; ++i) {
      const ssize_t n = ::read(tun_, read_.get(), kDeviceReadSize);
      if (n <= 0) break;
      const DeviceRead r = ParseDeviceRead(std::span<uint8_t>(read_.get(), static_cast<std::size_t>(n)), kCstpMaxPayload);
      if (!r.segmented) {
        if (r.count && !Send(r.packet.data(), r.packet.size())) return false;
        continue;
      }
      for (std::size_t k = 0; k < r.count; ++k)
        if (!Send(pkt_ + kCstpHeaderSize, CutSegment(r, k, pkt_ + kCstpHeaderSize))) return false;
    }
    if (dtls_) SendDatagrams();
    return Flush();
  }

  bool Control(uint8_t type) {
    unsigned char h[kCstpHeaderSize];
    PutCstpHeader(h, 0, type);
    return SSL_write(tls_.ssl, h, sizeof h) > 0 && Flush();
  }

  // A keepalive on the DTLS channel too, so that the gateway keeps it
  // while no packets go up.
  void DtlsKeepalive() {
    if (!dtls_) return;
    const unsigned char k = 0x07;
    (void)SSL_write(dtls_, &k, 1);
    SendDatagrams();
  }

  // A keepalive on each channel once the interval has passed since the last.
  bool KeepAlive(std::chrono::steady_clock::time_point now) {
    if (now < next_keepalive_) return true;
    next_keepalive_ = now + keepalive_;
    DtlsKeepalive();
    return Control(0x07);
  }

  int tls_fd() const { return tls_.fd; }
  const std::string& why() const { return why_; }
  int dtls_fd() const { return dtls_ ? dtls_fd_ : -1; }
  int tun_fd() const { return tun_; }

 private:
  // One packet at `p`, with room for a frame header in front.
  bool Send(uint8_t* p, std::size_t n) {
    if (dtls_) {
      p[-1] = 0x00;
      (void)SSL_write(dtls_, p - 1, static_cast<int>(n + 1));
      return true;
    }
    PutCstpHeader(p - kCstpHeaderSize, n, 0x00);
    return SSL_write(tls_.ssl, p - kCstpHeaderSize, static_cast<int>(kCstpHeaderSize + n)) > 0;
  }

  bool Frames(const unsigned char* p, std::size_t n) {
    return reader_.Feed(std::span<const uint8_t>(p, n), [this](uint8_t type, std::span<const uint8_t> body) {
      if (type == 0x00 && tun_ >= 0) joined_.Add(body, *this);
      if (type == 0x03) {
        unsigned char h[kCstpHeaderSize];
        PutCstpHeader(h, 0, 0x04);
        SSL_write(tls_.ssl, h, sizeof h);
      }
      return true;
    });
  }

  // Sends the records written to memory; waits when the socket is full.
  bool Flush() {
    const char* data = reinterpret_cast<const char*>(out_.data());
    const long len = static_cast<long>(out_.size());
    long off = 0;
    while (off < len) {
      const ssize_t n = ::send(tls_.fd, data + off, static_cast<std::size_t>(len - off), MSG_NOSIGNAL);
      if (n > 0) {
        off += n;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{tls_.fd, POLLOUT, 0};
        (void)::poll(&p, 1, 1000);
        continue;
      }
      why_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    out_.clear();
    return true;
  }

  void OpenDtls(const std::string& sid, const std::string& port, const unsigned char* secret) {
    if (sid.size() != 64 || port.empty()) return;
    Options d = o_;
    d.port = port;
    dtls_fd_ = Dial(d, SOCK_DGRAM);
    static SSL_CTX* ctx = [] {
      SSL_CTX* c = SSL_CTX_new(DTLS_client_method());
      SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
      SSL_CTX_set_cipher_list(c, "ECDHE-RSA-AES128-GCM-SHA256");
      return c;
    }();
    SSL* ssl = SSL_new(ctx);
    BIO* b = BIO_new_dgram(dtls_fd_, BIO_NOCLOSE);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    ::getpeername(dtls_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    BIO_ctrl(b, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
    timeval tv{3, 0};
    BIO_ctrl(b, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
    SSL_set_bio(ssl, b, b);
    const auto id = FromHex(sid);
    const unsigned char suite[2] = {0xC0, 0x2F};
    SSL_SESSION* s = SSL_SESSION_new();
    SSL_SESSION_set1_id(s, id.data(), static_cast<unsigned int>(id.size()));
    SSL_SESSION_set1_master_key(s, secret, 48);
    SSL_SESSION_set_cipher(s, SSL_CIPHER_find(ssl, suite));
    SSL_SESSION_set_protocol_version(s, DTLS1_2_VERSION);
    SSL_set_session(ssl, s);
    SSL_SESSION_free(s);
    if (SSL_connect(ssl) != 1 || !SSL_session_reused(ssl)) Die("DTLS channel refused");
    ::fcntl(dtls_fd_, F_SETFL, ::fcntl(dtls_fd_, F_GETFL) | O_NONBLOCK);
    // Room for the gateway's bursts; from here records are read one
    // datagram per call and written to memory, a batch per sendmmsg.
    int room = 4 << 20;
    (void)::setsockopt(dtls_fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    (void)::setsockopt(dtls_fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    dgram_.fd = dtls_fd_;
    BIO* q = BIO_new(DgramMethod());
    BIO_set_data(q, &dgram_);
    BIO_set_init(q, 1);
    SSL_set_bio(ssl, q, q);
    dtls_ = ssl;
  }

  // The channel's datagrams after the handshake: reads straight from the
  // socket, writes held until SendDatagrams.
  struct Dgrams {
    int fd = -1;
    std::vector<uint8_t> held;
    std::vector<uint32_t> len;
  };
  static int DgramRead(BIO* b, char* data, int len) {
    auto* d = static_cast<Dgrams*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const ssize_t n = ::recv(d->fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT);
    if (n < 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    return static_cast<int>(n);
  }
  static int DgramWrite(BIO* b, const char* data, int len) {
    auto* d = static_cast<Dgrams*>(BIO_get_data(b));
    d->held.insert(d->held.end(), data, data + len);
    d->len.push_back(static_cast<uint32_t>(len));
    return len;
  }
  static long DgramCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return 2048;
      case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return 28;
      default:
        return 0;
    }
  }
  static BIO_METHOD* DgramMethod() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel-load datagrams");
      BIO_meth_set_write(bm, DgramWrite);
      BIO_meth_set_read(bm, DgramRead);
      BIO_meth_set_ctrl(bm, DgramCtrl);
      return bm;
    }();
    return m;
  }
  // A full socket drops what is left, as UDP would.
  void SendDatagrams() {
    constexpr std::size_t kPerCall = 64;
    iovec iov[kPerCall];
    mmsghdr msgs[kPerCall];
    std::size_t off = 0, i = 0;
    while (i < dgram_.len.size()) {
      const std::size_t n = std::min(kPerCall, dgram_.len.size() - i);
      for (std::size_t k = 0; k < n; ++k) {
        iov[k] = {dgram_.held.data() + off, dgram_.len[i + k]};
        off += dgram_.len[i + k];
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      std::size_t sent = 0;
      while (sent < n) {
        const int r = ::sendmmsg(dgram_.fd, msgs + sent, static_cast<unsigned>(n - sent), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
          pollfd p{dgram_.fd, POLLOUT, 0};
          (void)::poll(&p, 1, 1000);
          continue;
        }
        sent += r < 0 ? 1 : static_cast<std::size_t>(r);
      }
      i += n;
    }
    dgram_.held.clear();
    dgram_.len.clear();
  }

  // Records written go to the end of out_, sent a batch per Flush.
  static int OutWrite(BIO* b, const char* data, int len) {
    auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(b));
    out->insert(out->end(), data, data + len);
    return len;
  }
  static long OutCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static BIO_METHOD* OutMethod() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel-load records");
      BIO_meth_set_write(bm, OutWrite);
      BIO_meth_set_ctrl(bm, OutCtrl);
      return bm;
    }();
    return m;
  }

  const Options& o_;
  std::vector<uint8_t> out_;
  Dgrams dgram_;
  Tls tls_;
  SSL* dtls_ = nullptr;
  int dtls_fd_ = -1, tun_ = -1, mtu_ = 0;
  std::string addr_, dev_, why_;
  std::chrono::seconds keepalive_{kDefaultKeepalive};
  std::chrono::steady_clock::time_point next_keepalive_;
  std::vector<unsigned char> pending_;
  CstpFrameReader reader_;
  TcpCoalescer joined_;
  std::unique_ptr<uint8_t[]> read_{new uint8_t[kDeviceReadSize]};
  uint8_t pkt_[kCstpHeaderSize + 4096];
};

void KeepAlive(const std::vector<Tunnel*>& tunnels) {
  const auto now = std::chrono::steady_clock::now();
  for (Tunnel* t : tunnels)
    if (!t->KeepAlive(now)) Die("a tunnel ended: " + (t->why().empty() ? std::string("keepalive not sent") : t->why()));
}

// Serves the tunnels until stopped: frames from the gateway, the devices'
// packets, keepalives.
void Serve(std::vector<Tunnel*> tunnels) {
  std::vector<pollfd> fds;
  std::vector<std::pair<Tunnel*, int>> who;  // kind: 0 TLS, 1 device, 2 DTLS
  for (Tunnel* t : tunnels) {
    fds.push_back({t->tls_fd(), POLLIN, 0});
    who.push_back({t, 0});
    if (t->tun_fd() >= 0) {
      fds.push_back({t->tun_fd(), POLLIN, 0});
      who.push_back({t, 1});
    }
    if (t->dtls_fd() >= 0) {
      fds.push_back({t->dtls_fd(), POLLIN, 0});
      who.push_back({t, 2});
    }
  }
  for (Tunnel* t : tunnels) t->OnTls();  // bytes that came with the answer
  while (!stopping.load()) {
    bool pending = false;
    for (Tunnel* t : tunnels) pending = pending || t->TlsPending();
    const int n = ::poll(fds.data(), fds.size(), pending ? 0 : 200);
    if (n < 0 && errno != EINTR) Die("poll");
    for (std::size_t i = 0; (n > 0 || pending) && i < fds.size(); ++i) {
      auto [t, kind] = who[i];
      if (!(n > 0 && fds[i].revents) && !(kind == 0 && t->TlsPending())) continue;
      const bool ok = kind == 0 ? t->OnTls() : kind == 1 ? t->OnDevice() : t->OnDtls();
      if (kind == 2) t->EndDtls();
      if (!ok) Die("a tunnel ended: " + (t->why().empty() ? std::string("its device failed") : t->why()));
    }
    KeepAlive(tunnels);
  }
  for (Tunnel* t : tunnels) t->Control(0x05);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") {
      o.host = v.substr(0, v.rfind(':'));
      o.port = v.substr(v.rfind(':') + 1);
    } else if (k == "--user") o.user = v;
    else if (k == "--password") o.password = v;
    else if (k == "--tunnels") o.tunnels = std::stoi(v);
    else if (k == "--tun") o.tun_prefix = v;
    else if (k == "--mtu") o.mtu = std::stoi(v);
    else if (k == "--dtls") o.dtls = v == "1";
    else Die("unknown option " + k);
  }
  if (o.host.empty() || o.user.empty()) Die("usage: tunnel-load --server HOST:PORT --user NAME --password PW [--tunnels N] [--tun PREFIX] [--dtls 1] [--mtu N]");
  std::signal(SIGINT, [](int) { stopping.store(true); });
  std::signal(SIGTERM, [](int) { stopping.store(true); });
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<Tunnel>> tunnels;
  std::vector<Tunnel*> all;
  for (int i = 0; i < o.tunnels; ++i) {
    KeepAlive(all);  // the first ones must not go quiet while the rest open
    tunnels.push_back(std::make_unique<Tunnel>(o, i));
    all.push_back(tunnels.back().get());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (o.tun_prefix.empty()) {
    // Idle tunnels: one thread keeps them all.
    Serve(all);
    return 0;
  }
  std::vector<std::thread> threads;
  for (auto& t : tunnels) threads.emplace_back(Serve, std::vector<Tunnel*>{t.get()});
  for (auto& t : threads) t.join();
  return 0;
}
