#include "tarnvale-vpn-server/internal/core/link_cstp.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/acl.h"
#include "tarnvale-vpn-server/internal/core/buffer_pool.h"
#include "tarnvale-vpn-server/internal/core/cstp_frame.h"
#include "tarnvale-vpn-server/internal/core/dtls_channel.h"
#include "tarnvale-vpn-server/internal/core/tun.h"
#include "tarnvale-vpn-server/internal/core/tun_offload.h"
#include "tarnvale-vpn-server/internal/model/logout_code.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
using tv::http::RawConnection;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kReadChunk = 256 * 1024;  // ciphertext taken from the socket per call
constexpr int kDeviceBatch = 64;                // device reads before one socket write
constexpr std::size_t kBatchBytes = 512 * 1024; // ciphertext of one socket write, about
constexpr std::size_t kBacklogHigh = 1 << 20;   // unsent bytes above which the device waits
constexpr std::size_t kBacklogKeep = 256 * 1024;
// The disconnect frame of a replaced tunnel: a reason byte, then its text.
constexpr char kReplacedReason[] = "\xb0replaced by a new connection of the session";
constexpr auto kLingerTime = std::chrono::seconds(2);  // a replaced tunnel's last bytes and the client's

std::string SslErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "connection failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(pkg::utils::NowSec().time_since_epoch()).count();
}

// Buffers of the thread, each used only between two suspensions of a task
// (the coalescer is flushed before one). Left untouched until used, so
// that a thread of idle tunnels keeps little.
struct Scratch {
  std::unique_ptr<uint8_t[]> in{new uint8_t[kReadChunk]};
  std::vector<uint8_t> plain = std::vector<uint8_t>(16 * 1024 + 256);  // one TLS record
  std::vector<uint8_t> out;                                            // ciphertext of one batch
  std::unique_ptr<uint8_t[]> dev{new uint8_t[kDeviceReadSize]};         // one device read
  uint8_t packet[kCstpHeaderSize + BufferSize];                        // room for the header in front
  uint8_t packed[kCstpHeaderSize + BufferSize];
  TcpCoalescer joined;  // client packets towards the device
  Scratch() { out.reserve(kDeviceBatch * (BufferSize + 64)); }
};
Scratch& Local() {
  thread_local Scratch s;
  return s;
}

// The TLS connection's own transport: reads take from the bytes the task
// just received, writes append to the batch being sent. No system call.
struct TlsIo {
  const uint8_t* in = nullptr;
  std::size_t in_len = 0;
  std::vector<uint8_t>* out = nullptr;
};

int TlsIoRead(BIO* b, char* data, int len) {
  auto* io = static_cast<TlsIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (io->in_len == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), io->in_len);
  std::memcpy(data, io->in, n);
  io->in += n;
  io->in_len -= n;
  return static_cast<int>(n);
}

int TlsIoWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<TlsIo*>(BIO_get_data(b));
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  io->out->insert(io->out->end(), p, p + len);
  return len;
}

long TlsIoCtrl(BIO* b, int cmd, long, void*) {
  auto* io = static_cast<TlsIo*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(io->in_len);
    default:
      return 0;
  }
}

BIO_METHOD* TlsIoMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tvpn tunnel transport");
    BIO_meth_set_write(bm, TlsIoWrite);
    BIO_meth_set_read(bm, TlsIoRead);
    BIO_meth_set_ctrl(bm, TlsIoCtrl);
    return bm;
  }();
  return m;
}

// A wake-up between the tasks of one thread; a notification without a
// waiter is kept for the next wait.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::awaitable<void> Wait() {
    if (!set_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    set_ = false;
  }
  void Notify() {
    set_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

class Tunnel final : public session::DevicePath, public DeviceSink, public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(std::shared_ptr<TunnelSlot> slot, std::shared_ptr<RawConnection> raw,
         std::shared_ptr<session::ConnSession> conn, int tls_fd, int tun_fd)
      : slot_(std::move(slot)),
        raw_(std::move(raw)),
        conn_(std::move(conn)),
        ex_(slot_->Executor()),
        sock_(ex_, tls_fd),
        tun_(ex_, tun_fd),
        has_backlog_(ex_),
        drained_(ex_),
        deadline_(ex_),
        pace_(ex_),
        ssl_(raw_->tls->native_handle()) {
    const auto& s = config::Get();
    min_compress_ = s.NoCompressLimit;
    idle_ = s.IdleTimeout;
    audit_ = ActiveAuditSink();
    int64_t dpd;
    {
      std::lock_guard lock(conn_->Sess->mux);
      dpd = conn_->CstpDpd;
      cstp_codec_ = conn_->CstpPickCmp;
      dtls_codec_ = conn_->DtlsPickCmp;
    }
    read_deadline_ = std::chrono::seconds(dpd + 5);
    if (conn_->Policy) acl_ = AccessList(*conn_->Policy);
    if (conn_->Limit) burst_ = static_cast<std::size_t>(std::max(conn_->Limit->burst(), 1.0));
    io_.out = &Local().out;
    last_rx_ = Clock::now();
  }

  // Swaps the TLS connection's transport for this tunnel's.
  void AdoptTls() {
    BIO* b = BIO_new(TlsIoMethod());
    BIO_set_data(b, &io_);
    BIO_set_init(b, 1);
    SSL_set_bio(ssl_, b, b);
    // The record buffers stay while the tunnel is busy instead of being
    // given back after every record; ReleaseBuffers frees them before a wait.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  }

  void Start(std::vector<uint8_t> behind, std::vector<uint8_t> residue) {
    auto self = shared_from_this();
    std::vector<std::vector<uint8_t>> early;
    {
      std::lock_guard lock(conn_->Sess->mux);
      conn_->Device = self;
      early.swap(conn_->Early);
    }
    for (const auto& pkt : early) (void)ToDevice(pkt, nullptr);
    Spawn(ReadTls(self, std::move(behind), std::move(residue)));
    Spawn(ReadDevice(self));
    Spawn(WriteBacklog(self));
    Spawn(Deadline(self));
    Spawn(WatchClose(self));
  }

  // A packet of the DTLS channel, written at once.
  bool FromClient(std::span<const uint8_t> pkt) override { return ToDevice(pkt, nullptr); }
  // The DTLS reader's packets are joined in a coalescer of the tunnel's own,
  // made for a batch of datagrams and let go with it, so that a tunnel
  // between batches holds no packet buffers.
  bool FromClientHeld(std::span<const uint8_t> pkt) override {
    if (!dtls_joined_) dtls_joined_ = std::make_unique<TcpCoalescer>();
    return ToDevice(pkt, dtls_joined_.get());
  }
  bool FlushFromClient() override {
    if (!dtls_joined_) return true;
    const bool ok = dtls_joined_->Flush(*this);
    dtls_joined_.reset();
    return ok;
  }

  bool WritePacket(const VnetHeader& h, std::span<const uint8_t> pkt) override {
    if (closing_) return false;
    uint8_t head[kVnetHeaderSize];
    PutVnetHeader(head, h);
    iovec iov[2] = {{head, sizeof head}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    if (::writev(tun_.native_handle(), iov, 2) < 0) {
      // A device with no room drops the packet, as a full queue would; one
      // it refuses is dropped too.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS || errno == EINVAL) return true;
      End(fmt::format("device write: {}", std::strerror(errno)));
      return false;
    }
    return true;
  }

 private:
  // Runs a task of the tunnel; one that throws ends the tunnel with a line.
  void Spawn(asio::awaitable<void> task) {
    auto self = shared_from_this();
    auto end = [self] { return self->Finish(self); };
    asio::co_spawn(ex_, tv::async::Contain(std::move(task), "cstp: tunnel of " + conn_->IpText(), std::move(end)),
                   tv::async::LogFailure("cstp: tunnel"));
  }

  // Every task ends here; the first one closes the connection and says why
  // the tunnel ended.
  asio::awaitable<void> Finish(std::shared_ptr<Tunnel> self) {
    Shutdown();
    if (finished_) co_return;
    finished_ = true;
    tv::plog::Println(fmt::format("cstp: tunnel of {} ({}) ended: {}", conn_->IpText(), conn_->AccountName,
                                  why_.empty() ? std::string("a task of it failed") : why_));
    co_await conn_->Close();
  }

  // Ends the tunnel; the first reason given is the one its line names.
  void End(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    Shutdown();
  }

  // A packet from the client: checked (source address, access list), shown
  // to the audit, and written, joined with the batch's others when `batch`.
  bool ToDevice(std::span<const uint8_t> pkt, TcpCoalescer* batch) {
    if (closing_) return false;
    if (!FromTunnelAddress(conn_->IpAddr, pkt) || !acl_.Allows(pkt)) return true;
    if (audit_) AuditWritten(*audit_, conn_->AccountId, pkt);
    return batch ? batch->Add(pkt, *this) : WritePacket(VnetHeader{}, pkt);
  }

  void Shutdown() {
    if (closing_) return;
    closing_ = true;
    boost::system::error_code ec;
    if (conn_->Replaced.load() && sock_.is_open()) Dismiss();
    else sock_.close(ec);
    tun_.close(ec);
    deadline_.cancel();
    pace_.cancel();
    has_backlog_.Notify();
    drained_.Notify();
  }

  // A new tunnel of the session took this one's place: the client is told
  // to end instead of reconnecting (which would take the session back), and
  // nothing it still sends is acted on.
  void Dismiss() {
    std::vector<uint8_t> out;
    if (backlog_off_ < backlog_.size()) out.assign(backlog_.begin() + backlog_off_, backlog_.end());
    backlog_.clear();
    backlog_off_ = 0;
    io_.out = &out;
    uint8_t frame[kCstpHeaderSize + sizeof kReplacedReason - 1];
    PutCstpHeader(frame, sizeof frame - kCstpHeaderSize, kFrameDisconnect);
    std::memcpy(frame + kCstpHeaderSize, kReplacedReason, sizeof kReplacedReason - 1);
    ERR_clear_error();
    if (SSL_write(ssl_, frame, sizeof frame) > 0) (void)SSL_shutdown(ssl_);
    ERR_clear_error();
    io_.out = &Local().out;
    const int fd = sock_.release();
    asio::co_spawn(ex_, Linger(shared_from_this(), std::make_shared<Descriptor>(ex_, fd), std::move(out)),
                   tv::async::LogFailure("cstp: replaced tunnel"));
  }

  // Sends the last bytes, closes the sending side, and reads and drops what
  // the client still sends until it closes or the time is up.
  asio::awaitable<void> Linger(std::shared_ptr<Tunnel> self, std::shared_ptr<Descriptor> sock,
                               std::vector<uint8_t> out) {
    asio::steady_timer limit(ex_);
    limit.expires_after(kLingerTime);
    limit.async_wait([sock](boost::system::error_code ec) {
      if (!ec) sock->close(ec);
    });
    const int fd = sock->native_handle();
    std::size_t off = 0;
    bool waited_ok = true;
    while (off < out.size() && waited_ok) {
      const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      auto [ec] = co_await sock->async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
      waited_ok = !ec && sock->is_open();
    }
    if (!sock->is_open()) co_return;
    (void)::shutdown(fd, SHUT_WR);
    uint8_t sink[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      auto [ec] = co_await sock->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || !sock->is_open()) co_return;
    }
    limit.cancel();
    boost::system::error_code ec;
    sock->close(ec);
  }

  asio::awaitable<void> WatchClose(std::shared_ptr<Tunnel> self) {
    co_await conn_->CloseChan.Wait();
    uint8_t code;
    {
      std::lock_guard lock(conn_->Sess->mux);
      code = conn_->UserLogoutCode;
    }
    End(conn_->Replaced.load() ? std::string("replaced by a new connection of the session")
                               : fmt::format("its connection was closed (logout code {})", code));
  }

  // Nothing received for the read deadline ends the tunnel (the session stays).
  asio::awaitable<void> Deadline(std::shared_ptr<Tunnel> self) {
    while (!closing_) {
      const auto due = last_rx_ + read_deadline_;
      if (Clock::now() >= due) {
        End(fmt::format("nothing from the client for {} s", read_deadline_.count()));
        break;
      }
      deadline_.expires_at(due);
      (void)co_await deadline_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_await Finish(self);
  }

  asio::awaitable<void> ReadTls(std::shared_ptr<Tunnel> self, std::vector<uint8_t> behind,
                                std::vector<uint8_t> residue) {
    bool ok = Decrypt(residue, behind);
    const int fd = sock_.native_handle();
    while (ok && !closing_) {
      auto& sc = Local();
      const ssize_t n = ::recv(fd, sc.in.get(), kReadChunk, MSG_DONTWAIT);
      if (n > 0) {
        last_rx_ = Clock::now();
        ok = Decrypt(std::span<const uint8_t>(sc.in.get(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) {
        End("the client closed the connection");
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        End(fmt::format("socket read: {}", std::strerror(errno)));
        break;
      }
      ReleaseBuffers();
      auto [ec] = co_await sock_.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        End(fmt::format("socket read: {}", ec.message()));
        break;
      }
    }
    if (close_code_ && !closing_) co_await session::EndSessionOf(conn_, close_code_);
    co_await Finish(self);
  }

  // Decrypts the bytes (after `plain`, frames already in the clear), handles
  // every frame completed, sends what the frames asked for. False when the
  // tunnel is to end.
  bool Decrypt(std::span<const uint8_t> cipher, std::span<const uint8_t> plain = {}) {
    auto& sc = Local();
    io_.in = cipher.data();
    io_.in_len = cipher.size();
    now_unix_ = NowUnix();
    up_bytes_ = 0;
    bool go = frames_.Feed(plain, [this](uint8_t type, std::span<const uint8_t> payload) { return OnFrame(type, payload); });
    ERR_clear_error();
    while (go) {
      const int r = SSL_read(ssl_, sc.plain.data(), static_cast<int>(sc.plain.size()));
      if (r <= 0) {
        const int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) {
          go = false;
          End("the client closed the TLS connection");
        } else if (e != SSL_ERROR_WANT_READ) {
          go = false;
          End("TLS read: " + SslErrorText());
        }
        break;
      }
      go = frames_.Feed(std::span<const uint8_t>(sc.plain.data(), static_cast<std::size_t>(r)),
                        [this](uint8_t type, std::span<const uint8_t> payload) { return OnFrame(type, payload); });
    }
    io_.in_len = 0;
    sc.joined.Flush(*this);
    if (up_bytes_) conn_->BandwidthUp.fetch_add(up_bytes_, std::memory_order_relaxed);
    Flush();
    return go && !closing_;
  }

  bool OnFrame(uint8_t type, std::span<const uint8_t> payload) {
    up_bytes_ += kCstpHeaderSize + payload.size();
    switch (type) {
      case kFrameData:
        return Delivered(ToDevice(payload, &Local().joined));
      case kFrameCompressed: {
        if (!cstp_codec_) return true;
        auto& sc = Local();
        auto n = cstp_codec_->Uncompress(payload, std::span<uint8_t>(sc.packed, BufferSize));
        if (!n || *n > kCstpMaxPayload) return true;
        return Delivered(ToDevice(std::span<const uint8_t>(sc.packed, *n), &sc.joined));
      }
      case kFrameDpdRequest: {
        uint8_t answer[kCstpHeaderSize];
        PutCstpHeader(answer, 0, kFrameDpdResponse);
        return WriteRecord(answer, sizeof answer) > 0;
      }
      case kFrameDisconnect: {
        {
          std::lock_guard lock(conn_->Sess->mux);
          conn_->UserLogoutCode = model::LogoutClientDisconnect;
        }
        close_code_ = model::LogoutClientDisconnect;
        if (why_.empty()) why_ = "the client disconnected";
        return false;
      }
      case kFrameKeepalive:
        if (idle_ > 0 && conn_->LastDataTime.load(std::memory_order_relaxed) < now_unix_ - idle_) {
          close_code_ = model::LogoutIdle;
          if (why_.empty()) why_ = fmt::format("no data for more than {} s", idle_);
          return false;
        }
        return true;
      default:
        return true;
    }
  }

  // An idle tunnel keeps no record buffers (OpenSSL frees only empty ones).
  void ReleaseBuffers() {
    if (!closing_) (void)SSL_free_buffers(ssl_);
  }

  bool Delivered(bool open) {
    if (open) conn_->LastDataTime.store(now_unix_, std::memory_order_relaxed);
    return open;
  }

  // One TLS record into the batch; its length, 0 when the connection failed.
  std::size_t WriteRecord(const uint8_t* data, std::size_t len) {
    const int n = SSL_write(ssl_, data, static_cast<int>(len));
    if (n <= 0) {
      End("TLS write: " + SslErrorText());
      return 0;
    }
    return len;
  }

  // The packet at packet + kCstpHeaderSize as one frame; bytes counted.
  std::size_t FrameCstp(uint8_t* packet, std::size_t len) {
    if (cstp_codec_ && static_cast<int64_t>(len) > min_compress_) {
      auto& sc = Local();
      auto n = cstp_codec_->Compress(std::span<const uint8_t>(packet + kCstpHeaderSize, len),
                                     std::span<uint8_t>(sc.packed + kCstpHeaderSize, kCstpMaxPayload));
      if (n && *n < len) {
        PutCstpHeader(sc.packed, *n, kFrameCompressed);
        return WriteRecord(sc.packed, kCstpHeaderSize + *n);
      }
    }
    if (len > kCstpMaxPayload) return 0;
    PutCstpHeader(packet, len, kFrameData);
    return WriteRecord(packet, kCstpHeaderSize + len);
  }

  // Sends the batch in one call; what the socket does not take waits in
  // the backlog for the writer.
  void Flush() {
    auto& out = *io_.out;
    if (out.empty()) return;
    if (closing_) {
      out.clear();
      return;
    }
    if (backlog_off_ < backlog_.size()) {
      backlog_.insert(backlog_.end(), out.begin(), out.end());
      out.clear();
      return;
    }
    ssize_t n = ::send(sock_.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        out.clear();
        End(fmt::format("socket write: {}", std::strerror(errno)));
        return;
      }
      n = 0;
    }
    if (static_cast<std::size_t>(n) < out.size()) {
      backlog_.assign(out.begin() + n, out.end());
      backlog_off_ = 0;
      has_backlog_.Notify();
    }
    out.clear();
  }

  asio::awaitable<void> WriteBacklog(std::shared_ptr<Tunnel> self) {
    const int fd = sock_.native_handle();
    while (!closing_) {
      co_await has_backlog_.Wait();
      while (!closing_ && backlog_off_ < backlog_.size()) {
        auto [ec] = co_await sock_.async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec || closing_) break;
        const ssize_t n = ::send(fd, backlog_.data() + backlog_off_, backlog_.size() - backlog_off_,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
          End(fmt::format("socket write: {}", std::strerror(errno)));
          break;
        }
        backlog_off_ += static_cast<std::size_t>(n);
      }
      backlog_.clear();
      backlog_off_ = 0;
      if (backlog_.capacity() > kBacklogKeep) std::vector<uint8_t>().swap(backlog_);
      drained_.Notify();
    }
    co_await Finish(self);
  }

  // The device's packets towards the client: read until it would block,
  // frame each (DTLS while that channel is up), send the batch at once, then
  // let the limiter pace the next one.
  asio::awaitable<void> ReadDevice(std::shared_ptr<Tunnel> self) {
    const int fd = tun_.native_handle();
    const std::size_t budget = burst_ ? burst_ : std::numeric_limits<std::size_t>::max();
    while (!closing_) {
      if (backlog_.size() - backlog_off_ > kBacklogHigh) {
        co_await drained_.Wait();
        continue;
      }
      auto& sc = Local();
      auto dsess = conn_->GetDtlsSession();
      session::DtlsSender* dtls = dsess && dsess->Sender && dsess->Sender->Executor() == ex_ ? dsess->Sender.get() : nullptr;
      std::size_t bytes = 0;
      // One packet at `p`, with room for a frame header in front of it.
      auto send = [&](uint8_t* p, std::size_t len) {
        if (dtls) {
          const int64_t sent = SendDtlsPacket(dtls_codec_, min_compress_, *dtls, p - 1, len);
          if (sent >= 0) {
            bytes += static_cast<std::size_t>(sent);
            return;
          }
          // The channel failed: it ends, and the tunnel goes on over CSTP.
          dsess->Close();
          dtls = nullptr;
        }
        bytes += FrameCstp(p - kCstpHeaderSize, len);
      };
      int got = 0;
      int dead = 0;  // the device's errno
      bool empty = false;
      // DTLS records leave together after the batch.
      session::DtlsSender* batch = dtls;
      if (batch) batch->BeginBatch();
      while (got < kDeviceBatch && bytes < budget && bytes < kBatchBytes && io_.out->size() < kBatchBytes && !closing_) {
        const ssize_t n = ::read(fd, sc.dev.get(), kDeviceReadSize);
        if (n < 0) {
          if (errno == EINTR) continue;
          dead = errno != EAGAIN && errno != EWOULDBLOCK ? errno : 0;
          empty = true;
          break;
        }
        if (n == 0) {
          empty = true;
          break;
        }
        ++got;
        // A segment of many packets is cut here; the header in front of a
        // single one makes room for the frame's.
        const DeviceRead r = ParseDeviceRead(std::span<uint8_t>(sc.dev.get(), static_cast<std::size_t>(n)), kCstpMaxPayload);
        if (!r.segmented) {
          if (r.count) send(r.packet.data(), r.packet.size());
          continue;
        }
        for (std::size_t i = 0; i < r.count && !closing_; ++i) send(sc.packet + kCstpHeaderSize, CutSegment(r, i, sc.packet + kCstpHeaderSize));
      }
      if (batch) batch->EndBatch();
      Flush();
      if (dead) {
        End(fmt::format("device read: {}", std::strerror(dead)));
        break;
      }
      if (bytes) {
        conn_->BandwidthDown.fetch_add(bytes, std::memory_order_relaxed);
        if (conn_->Limit) {
          const auto wait = conn_->Limit->Reserve(static_cast<int64_t>(bytes));
          if (wait.count() > 0) {
            pace_.expires_after(wait);
            (void)co_await pace_.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
          }
        }
      }
      if (empty) {
        ReleaseBuffers();
        auto [ec] = co_await tun_.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) {
          End(fmt::format("device read: {}", ec.message()));
          break;
        }
      } else {
        // More is waiting: the thread's other tasks (this tunnel's reader
        // among them) go first.
        co_await asio::post(ex_, asio::use_awaitable);
      }
    }
    co_await Finish(self);
  }

  std::shared_ptr<TunnelSlot> slot_;
  std::shared_ptr<RawConnection> raw_;  // holds the TLS state; its socket was let go
  std::shared_ptr<session::ConnSession> conn_;
  asio::any_io_executor ex_;
  Descriptor sock_, tun_;
  Event has_backlog_, drained_;
  asio::steady_timer deadline_, pace_;
  SSL* ssl_;
  TlsIo io_;
  CstpFrameReader frames_;
  std::unique_ptr<TcpCoalescer> dtls_joined_;
  AccessList acl_;
  const session::CmpEncoding* cstp_codec_ = nullptr;
  const session::CmpEncoding* dtls_codec_ = nullptr;
  const PacketSink* audit_ = nullptr;
  int64_t min_compress_ = 0, idle_ = 0, now_unix_ = 0;
  std::size_t burst_ = 0;
  std::chrono::seconds read_deadline_{0};
  Clock::time_point last_rx_;
  std::vector<uint8_t> backlog_;
  std::size_t backlog_off_ = 0;
  uint64_t up_bytes_ = 0;
  uint8_t close_code_ = 0;  // a frame asked to end the session with this code
  std::string why_;         // why the tunnel ended, for its line
  bool closing_ = false, finished_ = false;
};

}  // namespace

void StartCstp(std::shared_ptr<TunnelSlot> slot, std::shared_ptr<RawConnection> raw,
               std::shared_ptr<session::ConnSession> conn, int tun_fd) {
  SSL* ssl = raw->tls->native_handle();
  // Ciphertext the stream had read from the socket but TLS had not taken
  // yet, then plaintext behind the CONNECT (read first).
  std::vector<uint8_t> residue;
  BIO* old = SSL_get_rbio(ssl);
  if (const std::size_t pending = BIO_ctrl_pending(old); pending > 0) {
    residue.resize(pending);
    const int n = BIO_read(old, residue.data(), static_cast<int>(pending));
    residue.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  boost::system::error_code ec;
  auto& socket = boost::beast::get_lowest_layer(*raw->tls).socket();
  const int tls_fd = socket.release(ec);
  if (ec) {
    ::close(tun_fd);
    asio::co_spawn(raw->tls->get_executor(), conn->Close(), tv::async::LogFailure("cstp: close"));
    return;
  }
  // Frames are gathered into one write already; holding back a small batch
  // (an ACK of the tunnelled traffic, a DPD answer) only delays the client.
  int on = 1;
  (void)::setsockopt(tls_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<uint8_t> behind(raw->buffered.begin(), raw->buffered.end());
  raw->buffered.clear();
  asio::post(slot->Executor(), [slot, raw, conn, tls_fd, tun_fd, residue = std::move(residue),
                                behind = std::move(behind)]() mutable {
    auto t = std::make_shared<Tunnel>(slot, raw, conn, tls_fd, tun_fd);
    t->AdoptTls();
    t->Start(std::move(behind), std::move(residue));
  });
}

}  // namespace tvpn::internal::core
