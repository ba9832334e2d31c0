#include "tarnvale-vpn-server/internal/core/dtls/dtls_channel.h"

#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/async/contain.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_hello.h"
#include "tarnvale-vpn-server/internal/core/packet/frame.h"
#include "tarnvale-vpn-server/internal/core/packet/packet_buffer.h"
#include "tarnvale-vpn-server/internal/model/logout_code.h"
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

namespace tvpn::internal::core {
namespace asio = boost::asio;
using session::ConnSession;
using session::DtlsSession;

namespace {

constexpr std::size_t kEarlyPackets = 64;  // held while the tunnel starts

// A channel whose tunnel closed ends without close_notify: openconnect reads
// an ended channel in a busy loop until it next sends, and keeps it for its
// traffic, while the port-unreachable answer to a datagram on it (see
// DtlsServer) makes it drop the channel at once.
void End(DtlsLink& link, const ConnSession& conn) {
  if (conn.IsClosed()) link.Abandon();
  else link.Close();
}

asio::awaitable<void> CloseWhenEnded(std::shared_ptr<DtlsLink> link, std::shared_ptr<DtlsSession> dsess,
                                     std::shared_ptr<ConnSession> conn) {
  co_await dsess->CloseChan.Wait();
  End(*link, *conn);
}

}  // namespace

int64_t SendDtlsPacket(const session::CmpEncoding* codec, int64_t min_compress, session::DtlsSender& out,
                       uint8_t* buf, std::size_t len) {
  if (codec && static_cast<int64_t>(len) > min_compress) {
    uint8_t packed[BufferSize];
    auto c = codec->Compress(std::span<const uint8_t>(buf + 1, len), std::span<uint8_t>(packed + 1, BufferSize - 1));
    if (c && *c < len) {
      packed[0] = kFrameCompressed;
      return out.SendRecord(std::span<const uint8_t>(packed, *c + 1)) ? static_cast<int64_t>(*c + 1) : -1;
    }
  }
  if (len >= BufferSize) return 0;  // no room for the type byte
  buf[0] = kFrameData;
  return out.SendRecord(std::span<const uint8_t>(buf, len + 1)) ? static_cast<int64_t>(len + 1) : -1;
}

asio::awaitable<void> LinkDtls(std::shared_ptr<DtlsLink> link, std::shared_ptr<ConnSession> conn,
                               PayloadInFn payload_in) {
  auto dsess = conn->NewDtlsConn(link);
  if (!dsess) {
    link->Close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, CloseWhenEnded(link, dsess, conn), tv::async::LogFailure("dtls: channel watch"));
  int64_t dpd = 0;
  const session::CmpEncoding* codec = nullptr;
  {
    std::lock_guard lock(conn->Sess->mux);
    dpd = conn->CstpDpd;
    codec = conn->DtlsPickCmp;
  }
  const auto timeout = std::chrono::seconds(dpd + 5);
  std::vector<uint8_t> buf(BufferSize), unpacked;  // unpacked: made with the first compressed record
  std::shared_ptr<session::DevicePath> device;
  // Packets of the datagrams that were waiting are joined towards the
  // device; what is held goes out before the reader waits.
  bool held = false;

  while (!dsess->CloseChan.IsClosed() && !conn->IsClosed()) {
    auto got = co_await link->Read(buf, timeout, !held);
    if (!got) break;
    const std::size_t n = *got;
    if (n == 0) {
      if (held) {
        held = false;
        if (!device->FlushFromClient()) break;
      }
      continue;
    }
    conn->BandwidthUp.fetch_add(n, std::memory_order_relaxed);
    const dtls::Record kind = dtls::ClassifyRecord(std::span<const uint8_t>(buf.data(), n));
    std::span<const uint8_t> packet;
    if (kind == dtls::Record::Compressed) {
      if (!codec) continue;
      if (unpacked.empty()) unpacked.resize(BufferSize);
      auto u = codec->Uncompress(std::span<const uint8_t>(buf.data() + 1, n - 1), unpacked);
      if (!u) continue;
      packet = std::span<const uint8_t>(unpacked.data(), *u);
    } else if (kind == dtls::Record::Packet) {
      packet = std::span<const uint8_t>(buf.data() + 1, n - 1);
    } else if (kind == dtls::Record::DpdRequest) {
      // Answered with its payload, as MTU probing needs.
      buf[0] = kFrameDpdResponse;
      if (!link->Write(std::span<const uint8_t>(buf.data(), n))) break;
      conn->BandwidthDown.fetch_add(n, std::memory_order_relaxed);
      continue;
    } else if (kind == dtls::Record::Disconnect) {
      std::lock_guard lock(conn->Sess->mux);
      conn->UserLogoutCode = model::LogoutClientDisconnect;
      break;
    } else {
      continue;
    }
    if (payload_in) {
      if (payload_in(*conn, packet)) break;
    } else {
      if (!device) {
        std::lock_guard lock(conn->Sess->mux);
        device = conn->Device.lock();
        // The tunnel is starting: it takes these first.
        if (!device && conn->Early.size() < kEarlyPackets) conn->Early.emplace_back(packet.begin(), packet.end());
      }
      if (device) {
        if (!device->FromClientHeld(packet)) break;
        held = true;
      }
    }
    conn->LastDataTime.store(pkg::utils::NowUnix(), std::memory_order_relaxed);
  }
  if (held) (void)device->FlushFromClient();
  End(*link, *conn);
  dsess->Close();
}

}  // namespace tvpn::internal::core
