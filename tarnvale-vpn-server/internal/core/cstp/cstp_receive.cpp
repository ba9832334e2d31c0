#include "tarnvale-vpn-server/internal/core/cstp/cstp_tunnel.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/tls/error_text.h"
#include "tarnvale-vpn-server/internal/model/logout_code.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

// The client's packets towards the device: decrypted from the socket, read
// out of their frames, checked, shown to the audit and written.
namespace tvpn::internal::core {

namespace asio = boost::asio;

bool CstpTunnel::FromClient(std::span<const uint8_t> pkt) {
  const bool ok = ToDevice(pkt, nullptr);
  if (audit_) audit_->Flush();
  return ok;
}

bool CstpTunnel::FromClientHeld(std::span<const uint8_t> pkt) {
  if (!dtls_joined_) dtls_joined_ = std::make_unique<TcpCoalescer>();
  return ToDevice(pkt, dtls_joined_.get());
}

bool CstpTunnel::FlushFromClient() {
  if (audit_) audit_->Flush();
  if (!dtls_joined_) return true;
  const bool ok = dtls_joined_->Flush(*this);
  dtls_joined_.reset();
  return ok;
}

bool CstpTunnel::WritePacket(const VnetHeader& h, std::span<const uint8_t> pkt) {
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

// A packet from the client: checked (source address, access list), shown
// to the audit, and written, joined with the batch's others when `batch`.
bool CstpTunnel::ToDevice(std::span<const uint8_t> pkt, TcpCoalescer* batch) {
  if (closing_) return false;
  if (!FromTunnelAddress(conn_->IpAddr, pkt) || !acl_.Allows(pkt)) return true;
  if (audit_) audit_->Offer(pkt);
  return batch ? batch->Add(pkt, *this) : WritePacket(VnetHeader{}, pkt);
}

asio::awaitable<void> CstpTunnel::ReadTls(Self self, std::vector<uint8_t> behind, std::vector<uint8_t> residue) {
  bool ok = Decrypt(residue, behind);
  const int fd = sock_.native_handle();
  while (ok && !closing_) {
    // What the frames ask for (DPD answers) queues behind what the client
    // has not taken: past the mark, nothing more is read until it drains.
    if (Backlogged()) {
      ReleaseBuffers();
      reader_held_ = true;
      co_await reader_drained_.Wait();
      reader_held_ = false;
      continue;
    }
    auto& sc = Local();
    const ssize_t n = ::recv(fd, sc.in.get(), kReadChunk, MSG_DONTWAIT);
    if (n > 0) {
      last_rx_ = Clock::now();
      ok = Decrypt(std::span<const uint8_t>(sc.in.get(), static_cast<std::size_t>(n)));
      // A full read means more is waiting: the thread's other tunnels go
      // first, so that one client sending fast cannot hold the thread.
      if (ok && static_cast<std::size_t>(n) == kReadChunk) co_await asio::post(ex_, asio::use_awaitable);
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
bool CstpTunnel::Decrypt(std::span<const uint8_t> cipher, std::span<const uint8_t> plain) {
  auto& sc = Local();
  io_.in = cipher.data();
  io_.in_len = cipher.size();
  now_unix_ = pkg::utils::NowUnix();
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
        End("TLS read: " + tv::tls::FirstErrorText("connection failed"));
      }
      break;
    }
    go = frames_.Feed(std::span<const uint8_t>(sc.plain.data(), static_cast<std::size_t>(r)),
                      [this](uint8_t type, std::span<const uint8_t> payload) { return OnFrame(type, payload); });
  }
  io_.in_len = 0;
  sc.joined.Flush(*this);
  if (audit_) audit_->Flush();
  if (up_bytes_) conn_->BandwidthUp.fetch_add(up_bytes_, std::memory_order_relaxed);
  Flush();
  return go && !closing_;
}

bool CstpTunnel::OnFrame(uint8_t type, std::span<const uint8_t> payload) {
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

}  // namespace tvpn::internal::core
