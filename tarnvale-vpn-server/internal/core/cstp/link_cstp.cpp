#include "tarnvale-vpn-server/internal/core/cstp/link_cstp.h"

#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/cstp/cstp_tunnel.h"

// The tunnel's start, its deadlines and its end; the rest of it is in the
// files cstp_tunnel.h names.
namespace tvpn::internal::core {

namespace asio = boost::asio;
using tv::http::RawConnection;

Scratch& Local() {
  thread_local Scratch s;
  return s;
}

CstpTunnel::CstpTunnel(std::shared_ptr<TunnelSlot> slot, std::shared_ptr<RawConnection> raw,
                       std::shared_ptr<session::ConnSession> conn, int tls_fd, int tun_fd)
    : slot_(std::move(slot)),
      raw_(std::move(raw)),
      conn_(std::move(conn)),
      ex_(slot_->Executor()),
      sock_(ex_, tls_fd),
      tun_(ex_, tun_fd),
      has_backlog_(ex_),
      drained_(ex_),
      reader_drained_(ex_),
      deadline_(ex_),
      pace_(ex_),
      ssl_(raw_->tls->native_handle()) {
  SSL_up_ref(ssl_);
  const auto& s = config::Get();
  min_compress_ = s.NoCompressLimit;
  idle_ = s.IdleTimeout;
  audit_ = OpenTunnelAudit(conn_->AccountId);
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

CstpTunnel::~CstpTunnel() { SSL_free(ssl_); }

void CstpTunnel::AdoptTls() {
  AdoptTlsIo(ssl_, &io_);
  // The record buffers stay while the tunnel is busy instead of being
  // given back after every record; ReleaseBuffers frees them before a wait.
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  raw_.reset();
}

void CstpTunnel::Start(std::vector<uint8_t> behind, std::vector<uint8_t> residue) {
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

// Runs a task of the tunnel; one that throws ends the tunnel with a line.
void CstpTunnel::Spawn(asio::awaitable<void> task) {
  auto self = shared_from_this();
  auto end = [self] { return self->Finish(self); };
  asio::co_spawn(ex_, tv::async::Contain(std::move(task), "cstp: tunnel of " + conn_->IpText(), std::move(end)),
                 tv::async::LogFailure("cstp: tunnel"));
}

// Every task ends here; the first one closes the connection and says why
// the tunnel ended.
asio::awaitable<void> CstpTunnel::Finish(Self self) {
  Shutdown();
  if (finished_) co_return;
  finished_ = true;
  tv::plog::Println(fmt::format("cstp: tunnel of {} ({}) ended: {}", conn_->IpText(), conn_->AccountName,
                                why_.empty() ? std::string("a task of it failed") : why_));
  co_await conn_->Close();
}

// Ends the tunnel; the first reason given is the one its line names.
void CstpTunnel::End(std::string why) {
  if (why_.empty()) why_ = std::move(why);
  Shutdown();
}

void CstpTunnel::Shutdown() {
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
  reader_drained_.Notify();
}

asio::awaitable<void> CstpTunnel::WatchClose(Self self) {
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
// While the reader is held back by the backlog, the kernel's last receipt of
// the client's bytes counts: a client that still sends is heard, one that
// neither sends nor takes anything ends as a silent one does.
asio::awaitable<void> CstpTunnel::Deadline(Self self) {
  while (!closing_) {
    if (reader_held_) {
      tcp_info ti{};
      socklen_t len = sizeof ti;
      if (::getsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_INFO, &ti, &len) == 0)
        last_rx_ = std::max(last_rx_, Clock::now() - std::chrono::milliseconds(ti.tcpi_last_data_recv));
    }
    const auto due = last_rx_ + read_deadline_;
    if (Clock::now() >= due) {
      End(reader_held_ ? fmt::format("nothing from the client for {} s, {} bytes to it not taken", read_deadline_.count(),
                                     backlog_.Size())
                       : fmt::format("nothing from the client for {} s", read_deadline_.count()));
      break;
    }
    // Between bursts the backlog's room (kept while the tunnel is busy)
    // goes back: this wakes once per read deadline at most.
    backlog_.GiveBackRoom();
    deadline_.expires_at(due);
    (void)co_await deadline_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await Finish(self);
}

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
    auto t = std::make_shared<CstpTunnel>(slot, raw, conn, tls_fd, tun_fd);
    t->AdoptTls();
    t->Start(std::move(behind), std::move(residue));
  });
}

}  // namespace tvpn::internal::core
