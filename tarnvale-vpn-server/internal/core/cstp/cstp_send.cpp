#include "tarnvale-vpn-server/internal/core/cstp/cstp_tunnel.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/tls/error_text.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_channel.h"

// The device's packets towards the client: over DTLS while that channel is
// up, else framed over CSTP into the batch the socket takes at once.
namespace tvpn::internal::core {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kBatchBytes = 512 * 1024;  // ciphertext of one socket write, about

}  // namespace

// One TLS record into the batch; its length, 0 when the connection failed.
std::size_t CstpTunnel::WriteRecord(const uint8_t* data, std::size_t len) {
  const int n = SSL_write(ssl_, data, static_cast<int>(len));
  if (n <= 0) {
    End("TLS write: " + tv::tls::FirstErrorText("connection failed"));
    return 0;
  }
  return len;
}

// The packet at packet + kCstpHeaderSize as one frame; bytes counted.
std::size_t CstpTunnel::FrameCstp(uint8_t* packet, std::size_t len) {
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

// The device's packets towards the client: read until it would block,
// frame each (DTLS while that channel is up), send the batch at once, then
// let the limiter pace the next one.
asio::awaitable<void> CstpTunnel::ReadDevice(Self self) {
  const int fd = tun_.native_handle();
  const std::size_t budget = burst_ ? burst_ : std::numeric_limits<std::size_t>::max();
  while (!closing_) {
    if (Backlogged()) {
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

}  // namespace tvpn::internal::core
