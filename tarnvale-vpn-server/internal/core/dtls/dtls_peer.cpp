#include "tarnvale-vpn-server/internal/core/dtls/dtls_peer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/contain.h"
#include "lib/http/connection_table.h"
#include "lib/plog/plog.h"
#include "lib/text/hex.h"
#include "lib/tls/error_text.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tvpn::internal::core {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

using dtls::kMtu;
using dtls::kPeerQueue;
constexpr std::size_t kFirstDepth = 4;  // datagrams a channel's first read asks for

// The datagrams one read of a peer's own socket takes.
struct Batch {
  std::array<std::vector<uint8_t>, kPeerQueue> bufs;
  std::array<iovec, kPeerQueue> iov;
  std::array<mmsghdr, kPeerQueue> msgs;
};

}  // namespace

// Answers from the registry, keeps nothing itself. The secret must be the
// 48 bytes of a DTLS 1.2 master secret.
bool StoreGet(const unsigned char* id, std::size_t len, unsigned char out[48], std::string& why) {
  const std::string secret = session::Dtls2MasterSecret(tv::text::HexLower(std::span(id, len)));
  if (secret.empty()) {
    why = "Dtls2MasterSecret is nil";
    return false;
  }
  if (secret.size() != 96) {
    why = "Dtls2MasterSecret is not a 48-byte secret";
    return false;
  }
  if (!tv::text::DecodeHex(secret, std::span(out, 48))) {
    why = "Dtls2MasterSecret is not hexadecimal";
    return false;
  }
  return true;
}

namespace {

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::string PeerText(const udp::endpoint& ep) {
  const auto a = Unmapped(ep.address());
  const std::string port = std::to_string(ep.port());
  return a.is_v4() ? a.to_string() + ":" + port : "[" + a.to_string() + "]:" + port;
}

std::string SourceOf(const udp::endpoint& ep) { return tv::http::ConnectionSource(ep.address().to_string()); }

DtlsPeer::DtlsPeer(std::shared_ptr<DtlsServer::Impl> srv, udp::endpoint ep, SSL* ssl)
    : srv_(std::move(srv)),
      ep_(ep),
      strand_(asio::make_strand(srv_->io)),
      exec_(strand_),
      wake_(std::make_unique<asio::steady_timer>(strand_)),
      ssl_(ssl) {
  hello_.lookup = StoreGet;
  hello_.cookie = &srv_->cookie;
  hello_.addr_len = std::min<std::size_t>(ep_.size(), sizeof hello_.addr);
  std::memcpy(hello_.addr, ep_.data(), hello_.addr_len);
  q_.fd = srv_->sock.native_handle();
  q_.to_len = static_cast<socklen_t>(std::min<std::size_t>(ep_.size(), sizeof q_.to));
  std::memcpy(&q_.to, ep_.data(), q_.to_len);
  dtls::Adopt(ssl_, &q_, &hello_);
}

void DtlsPeer::Retire() {
  std::lock_guard lock(exec_mu_);
  asio::post(exec_, [self = shared_from_this()] { self->Abandon(); });
}

// Hands a datagram to the peer where it runs: its strand during the
// handshake, the tunnel's thread once its channel moved there.
void DtlsPeer::Post(std::vector<uint8_t> d) {
  std::lock_guard lock(exec_mu_);
  asio::post(exec_, [self = shared_from_this(), d = std::move(d), moved = moved_]() mutable {
    self->Deliver(std::move(d), moved);
  });
}

void DtlsPeer::Deliver(std::vector<uint8_t> d, bool on_target) {
  if (!on_target && moved_) {  // posted to the strand just before the move
    Post(std::move(d));
    return;
  }
  if (q_.in.size() < kPeerQueue) q_.in.push_back(std::move(d));
  wake_->cancel();
}

asio::awaitable<void> DtlsPeer::Run() {
  auto self = shared_from_this();
  const std::string err = co_await Handshake();
  srv_->EndHandshake(this);
  if (!err.empty()) {
    // Only a hello that got as far as its cookie check is reported: what
    // failed before that says nothing about a client.
    if (hello_.verified) {
      std::string who = " (from " + PeerText(ep_) + ", session " + sid_;
      if (auto conn = session::Dtls2CSess(sid_); conn && !conn->Sess->AccountName.empty())
        who += " of " + conn->Sess->AccountName;
      srv_->Say(ep_, "DTLS Accept error " + err + who + ")");
    }
  } else if (const auto id = dtls::ResumedSessionId(ssl_); !id.empty()) {
    if (auto conn = session::Dtls2CSess(tv::text::HexLower(id))) {
      linked_ = conn;
      established.store(true);  // after linked_: a replacing peer reads it
      srv_->Promote(ep_, self);
      // A client that completed a new handshake from the address of an
      // established peer has left that channel: this one takes its place,
      // and the tunnel's, when it served the same.
      if (auto old = replaces_.lock(); old && old->established.load()) {
        if (old->linked_.lock() == conn)
          if (auto d = conn->GetDtlsSession(); d && d->Sender.get() == old.get()) d->Close();
        old->Retire();
      }
      replaces_.reset();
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
        // Queued behind the retired peer's close, which gives up its
        // connected socket first on the same thread.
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

// The peer's own socket: everything it has, then wait. Handshake records
// from the peer's address go to the listener: a new handshake runs beside
// this channel, which keeps the socket until that one completes.
// Datagrams are taken a batch per call, as many as the queue has room
// for; the rest wait in the socket until the reader has had its turn.
asio::awaitable<void> DtlsPeer::ReadOwnSocket(std::shared_ptr<DtlsPeer> self) {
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
  // Datagrams asked for per read: doubled while reads come back full,
  // halved when they bring little, so that the thread's batch holds only
  // the buffers its busiest channel needs (a quiet thread a few).
  std::size_t depth = kFirstDepth;
  while (own_ && !closed_) {
    if (q_.in.size() >= kPeerQueue) {
      wake_->cancel();
      co_await asio::post(own_->get_executor(), asio::use_awaitable);
      continue;
    }
    const std::size_t want = std::min(kPeerQueue - q_.in.size(), depth);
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
    if (static_cast<std::size_t>(got) == want) {
      depth = std::min(depth * 2, kPeerQueue);
    } else if (static_cast<std::size_t>(got) < depth / 4) {
      depth = std::max(depth / 2, kFirstDepth);
    }
    // For the listener, in order: handshake records, and while a handshake
    // runs beside, copies of the traffic (true), which may be its already.
    std::vector<std::pair<std::vector<uint8_t>, bool>> out;
    const bool beside = beside_.load();
    for (int i = 0; i < got; ++i) {
      const std::span<const uint8_t> d(bufs[i].data(), msgs[i].msg_len);
      const dtls::Datagram kind = dtls::Classify(d);
      if (kind == dtls::Datagram::Drop) continue;
      if (kind != dtls::Datagram::Other) {
        out.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), false);
        continue;
      }
      if (beside) out.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), true);
      bufs[i].resize(d.size());
      q_.in.push_back(std::move(bufs[i]));
      bufs[i] = {};
    }
    if (!out.empty())
      asio::post(srv_->strand, [srv = srv_, ep = ep_, from = this, out = std::move(out)] {
        for (const auto& [g, copy] : out) {
          if (copy) {
            srv->Beside(ep, from, g);
          } else {
            srv->Sort(srv, ep, g);
          }
        }
      });
    wake_->cancel();
  }
}

// Back to the listener: sends and datagrams go through it again.
void DtlsPeer::LeaveOwnSocket() {
  if (!own_) return;
  q_.fd = srv_->sock.native_handle();
  q_.to_len = static_cast<socklen_t>(std::min<std::size_t>(ep_.size(), sizeof q_.to));
  q_.unsegmented = false;
  boost::system::error_code ec;
  own_->close(ec);
}

asio::awaitable<void> DtlsPeer::Channel(std::shared_ptr<DtlsPeer> self, std::shared_ptr<session::ConnSession> conn) {
  if (const int fd = srv_->ConnectedSocket(ep_); fd >= 0 && !closed_) {
    own_ = std::make_unique<udp::socket>(exec_, ep_.protocol(), fd);
    q_.fd = fd;
    q_.to_len = 0;  // connected: plain sends
    q_.unsegmented = false;
    asio::co_spawn(exec_, ReadOwnSocket(self), tv::async::LogFailure("dtls: peer socket"));
  } else if (fd >= 0) {
    ::close(fd);
  }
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

asio::awaitable<std::expected<std::size_t, std::string>> DtlsPeer::Read(std::span<uint8_t> buf, Clock::duration timeout,
                                                                      bool wait) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (closed_) co_return std::unexpected("closed");
    // Once established, OpenSSL is asked only when a datagram waits: a read
    // with nothing to take would set up its read buffer again.
    const bool up = dtls::Established(ssl_);
    if (!up || !q_.in.empty() || dtls::HasPendingInput(ssl_)) {
      if (!Buffers()) co_return std::unexpected("no memory for the record buffers");
      const auto r = dtls::ReadRecord(ssl_, buf);
      if (r.kind == dtls::RecordRead::Record) co_return r.len;
      if (r.kind == dtls::RecordRead::Dropped) continue;
      if (r.kind == dtls::RecordRead::Closed) co_return std::unexpected("closed by the peer");
      if (r.kind == dtls::RecordRead::Failed) co_return std::unexpected(tv::tls::FirstErrorText("DTLS handshake failed"));
    }
    if (!wait && q_.in.empty()) co_return 0;
    const auto now = Clock::now();
    if (now >= until) co_return std::unexpected("read timed out");
    if (bare_ || !up) {
      (void)co_await WaitInput(until);
      continue;
    }
    // The record buffers go back once the channel has read and sent
    // nothing for the idle time.
    const std::uint64_t seen = uses_;
    const bool got = co_await WaitInput(std::min(until, now + srv_->opts.idle_buffers));
    if (!got && !closed_ && uses_ == seen && dtls::FreeRecordBuffers(ssl_)) bare_ = true;
  }
}

bool DtlsPeer::Buffers() {
  ++uses_;
  if (!bare_) return true;
  if (!dtls::SetUpRecordBuffers(ssl_)) return false;
  bare_ = false;
  return true;
}

std::expected<void, std::string> DtlsPeer::Write(std::span<const uint8_t> d) {
  if (closed_) return std::unexpected("closed");
  if (!Buffers()) return std::unexpected("no memory for the record buffers");
  if (!dtls::WriteRecord(ssl_, d)) return std::unexpected(tv::tls::FirstErrorText("DTLS handshake failed"));
  return {};
}

void DtlsPeer::Close(bool notify) {
  if (closed_) return;
  closed_ = true;
  if (notify && Buffers()) dtls::SendCloseNotify(ssl_);
  wake_->cancel();
  LeaveOwnSocket();
}

asio::awaitable<std::string> DtlsPeer::Handshake() {
  const auto deadline = Clock::now() + srv_->opts.handshake_timeout;
  for (;;) {
    if (closed_) co_return std::string("replaced by a newer hello of its session");
    const dtls::Turn turn = dtls::HandshakeTurn(ssl_);
    if (turn == dtls::Turn::Done) co_return std::string();
    if (turn == dtls::Turn::Failed) {
      std::string why = tv::tls::FirstErrorText("DTLS handshake failed");
      co_return hello_.refusal.empty() ? why : hello_.refusal;
    }
    auto until = deadline;
    if (const auto in = dtls::RetransmitIn(ssl_)) until = std::min(until, Clock::now() + *in);
    const bool got = co_await WaitInput(until);
    if (closed_) co_return std::string("replaced by a newer hello of its session");
    if (!got) {
      if (Clock::now() >= deadline) co_return std::string("handshake timed out");
      if (!dtls::Retransmit(ssl_)) co_return tv::tls::FirstErrorText("DTLS handshake failed");
    }
  }
}

asio::awaitable<bool> DtlsPeer::WaitInput(Clock::time_point until) {
  if (q_.in.empty() && !closed_) {
    wake_->expires_at(until);
    (void)co_await wake_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return !q_.in.empty();
}

}  // namespace tvpn::internal::core
