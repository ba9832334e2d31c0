#pragma once
// A CSTP tunnel on its one I/O thread, for the sources of its parts only:
// link_cstp.cpp (start, deadlines, end), cstp_receive.cpp (client to
// device), cstp_send.cpp (device to client), socket_backlog.cpp (what the
// socket did not take at once) and replaced_tunnel.cpp (a tunnel whose
// session has a newer one). Beside them: the stream parser
// (cstp_frame_reader.h) and the TLS transport without a socket
// (tls_memory_bio).
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarnvale-vpn-server/internal/core/audit/audit_tunnel.h"
#include "tarnvale-vpn-server/internal/core/cstp/cstp_frame_reader.h"
#include "tarnvale-vpn-server/internal/core/cstp/socket_backlog.h"
#include "tarnvale-vpn-server/internal/core/cstp/tls_memory_bio.h"
#include "tarnvale-vpn-server/internal/core/packet/packet_buffer.h"
#include "tarnvale-vpn-server/internal/core/threads/tunnel_threads.h"
#include "tarnvale-vpn-server/internal/core/threads/wake_event.h"
#include "tarnvale-vpn-server/internal/core/tun/acl.h"
#include "tarnvale-vpn-server/internal/core/tun/tun.h"
#include "tarnvale-vpn-server/internal/core/tun/tun_offload.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"

namespace tv::http {
class RawConnection;
}

namespace tvpn::internal::core {

inline constexpr std::size_t kReadChunk = 256 * 1024;  // ciphertext taken from the socket per call
inline constexpr int kDeviceBatch = 64;                // device reads before one socket write
inline constexpr std::size_t kBacklogHigh = 1 << 20;   // unsent bytes above which both readers wait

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
Scratch& Local();

class CstpTunnel final : public session::DevicePath,
                         public DeviceSink,
                         public std::enable_shared_from_this<CstpTunnel> {
 public:
  CstpTunnel(std::shared_ptr<TunnelSlot> slot, std::shared_ptr<tv::http::RawConnection> raw,
             std::shared_ptr<session::ConnSession> conn, int tls_fd, int tun_fd);
  ~CstpTunnel() override;

  // Swaps the TLS connection's transport for this tunnel's and lets the
  // server's stream go: the tunnel keeps the TLS state alone.
  void AdoptTls();
  void Start(std::vector<uint8_t> behind, std::vector<uint8_t> residue);

  // A packet of the DTLS channel, written at once.
  bool FromClient(std::span<const uint8_t> pkt) override;
  // The DTLS reader's packets are joined in a coalescer of the tunnel's own,
  // made for a batch of datagrams and let go with it, so that a tunnel
  // between batches holds no packet buffers.
  bool FromClientHeld(std::span<const uint8_t> pkt) override;
  bool FlushFromClient() override;
  bool WritePacket(const VnetHeader& h, std::span<const uint8_t> pkt) override;

 private:
  using Clock = std::chrono::steady_clock;
  using Descriptor = boost::asio::posix::stream_descriptor;
  using Self = std::shared_ptr<CstpTunnel>;

  // link_cstp.cpp
  void Spawn(boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> Finish(Self self);
  void End(std::string why);
  void Shutdown();
  boost::asio::awaitable<void> WatchClose(Self self);
  boost::asio::awaitable<void> Deadline(Self self);

  // cstp_receive.cpp
  bool ToDevice(std::span<const uint8_t> pkt, TcpCoalescer* batch);
  boost::asio::awaitable<void> ReadTls(Self self, std::vector<uint8_t> behind, std::vector<uint8_t> residue);
  bool Decrypt(std::span<const uint8_t> cipher, std::span<const uint8_t> plain = {});
  bool OnFrame(uint8_t type, std::span<const uint8_t> payload);
  bool Delivered(bool open) {
    if (open) conn_->LastDataTime.store(now_unix_, std::memory_order_relaxed);
    return open;
  }
  // An idle tunnel keeps no record buffers (OpenSSL frees only empty ones).
  void ReleaseBuffers() {
    if (!closing_) (void)SSL_free_buffers(ssl_);
  }

  // cstp_send.cpp
  boost::asio::awaitable<void> ReadDevice(Self self);
  std::size_t WriteRecord(const uint8_t* data, std::size_t len);
  std::size_t FrameCstp(uint8_t* packet, std::size_t len);

  // socket_backlog.cpp
  void Flush();
  boost::asio::awaitable<void> WriteBacklog(Self self);
  bool Backlogged() const { return backlog_.Size() > kBacklogHigh; }

  // replaced_tunnel.cpp
  void Dismiss();
  boost::asio::awaitable<void> Linger(Self self, std::shared_ptr<Descriptor> sock, std::vector<uint8_t> out);

  std::shared_ptr<TunnelSlot> slot_;
  // The server's stream, its socket let go: held until AdoptTls, as its
  // record buffers (some 50 KiB) would be for the tunnel's life.
  std::shared_ptr<tv::http::RawConnection> raw_;
  std::shared_ptr<session::ConnSession> conn_;
  boost::asio::any_io_executor ex_;
  Descriptor sock_, tun_;
  // One waiter each: a second Wait on an Event would cancel the first's.
  Event has_backlog_, drained_, reader_drained_;
  boost::asio::steady_timer deadline_, pace_;
  SSL* ssl_;  // a reference of the tunnel's own
  TlsIo io_;
  CstpFrameReader frames_;
  std::unique_ptr<TcpCoalescer> dtls_joined_;
  AccessList acl_;
  const session::CmpEncoding* cstp_codec_ = nullptr;
  const session::CmpEncoding* dtls_codec_ = nullptr;
  std::unique_ptr<TunnelAudit> audit_;
  int64_t min_compress_ = 0, idle_ = 0, now_unix_ = 0;
  std::size_t burst_ = 0;
  std::chrono::seconds read_deadline_{0};
  Clock::time_point last_rx_;
  SocketBacklog backlog_;
  uint64_t up_bytes_ = 0;
  uint8_t close_code_ = 0;  // a frame asked to end the session with this code
  std::string why_;         // why the tunnel ended, for its line
  bool closing_ = false, finished_ = false;
  bool reader_held_ = false;  // the socket reader waits for the backlog to drain
};

}  // namespace tvpn::internal::core
