#pragma once
// The live tunnel of a session: address, policy, limiter, traffic counters,
// the close signal, and where its packets are carried: the one I/O thread
// that owns its TLS stream, its device and its DTLS channel's sending side.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/model/policy.h"
#include "tarnvale-vpn-server/internal/model/vpn_log.h"
#include "tarnvale-vpn-server/internal/session/close_signal.h"
#include "tarnvale-vpn-server/internal/session/cmp_encoding.h"
#include "tarnvale-vpn-server/internal/session/limit_rater.h"
#include "tarnvale-vpn-server/internal/session/session.h"

namespace tvpn::internal::session {

inline constexpr int64_t BandwidthPeriodSec = 10;

// The sending side of an established DTLS channel.
class DtlsSender {
 public:
  virtual ~DtlsSender() = default;
  // Sends one record; false when the channel can no longer send. Call it
  // only on Executor().
  virtual bool SendRecord(std::span<const uint8_t> record) = 0;
  // Records sent between the two may leave together, at EndBatch.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
  virtual const boost::asio::any_io_executor& Executor() const = 0;
};

// The device side of a tunnel, on the tunnel's I/O thread.
class DevicePath {
 public:
  virtual ~DevicePath() = default;
  // A packet from the client: checked, then written to the device. False
  // when the tunnel can no longer carry packets.
  virtual bool FromClient(std::span<const uint8_t> packet) = 0;
  // The same, but the packet may be held to be joined with those that
  // follow it until FlushFromClient, which the caller runs before it waits.
  virtual bool FromClientHeld(std::span<const uint8_t> packet) { return FromClient(packet); }
  virtual bool FlushFromClient() { return true; }
};

class DtlsSession {
 public:
  DtlsSession(uint32_t ip, bool active, std::shared_ptr<DtlsSender> sender = nullptr);
  // Acts once: marks the channel closed, then fires its signal.
  void Close();
  bool IsActive() const { return isActive_.load() > 0; }

  CloseSignal CloseChan;
  const uint32_t IpAddr;
  // Where packets towards the client go while the channel is active.
  const std::shared_ptr<DtlsSender> Sender;

 private:
  std::atomic<int32_t> isActive_;
  std::once_flag closeOnce_;
};

class ConnSession : public std::enable_shared_from_this<ConnSession> {
 public:
  ConnSession(std::shared_ptr<Session> sess, uint32_t ip, boost::asio::any_io_executor ex);

  const std::shared_ptr<Session> Sess;
  const uint32_t IpAddr;  // host order; IpText() gives the dotted form
  const std::array<uint8_t, 6> MacHw;
  const std::string AccountName, AccountId;

  // Written under Sess->mux after NewConn returned (tunnel set-up).
  std::string MasterSecret;
  std::string LocalIp;
  std::string RemoteAddr;
  std::string UserAgent;
  std::string IfName;
  int64_t Mtu = 0;
  int64_t CstpDpd = 0;
  uint8_t UserLogoutCode = 0;
  const CmpEncoding* CstpPickCmp = nullptr;
  const CmpEncoding* DtlsPickCmp = nullptr;
  // The I/O thread that carries the tunnel's packets, chosen before the
  // tunnel answer leaves, and its device side once the device is up.
  boost::asio::any_io_executor DataExecutor;
  std::weak_ptr<DevicePath> Device;
  // Client packets of a DTLS channel that came up before the device side
  // did; the tunnel writes them first when it starts. Under Sess->mux,
  // bounded by the channel.
  std::vector<std::vector<uint8_t>> Early;

  // Fixed for the life of the connection.
  std::optional<tv::model::Policy> Policy;
  std::unique_ptr<LimitRater> Limit;

  // Traffic in bytes: the current period, the last complete period per
  // second, and the total of complete periods.
  std::atomic<uint64_t> BandwidthUp{0}, BandwidthDown{0};
  std::atomic<uint64_t> BandwidthUpPeriod{0}, BandwidthDownPeriod{0};
  std::atomic<uint64_t> BandwidthUpAll{0}, BandwidthDownAll{0};
  std::atomic<int64_t> LastDataTime{0};

  CloseSignal CloseChan;
  // Set before the close when a new tunnel of the session takes this one's
  // place: its client is told to end, and what it still sends is dropped.
  std::atomic<bool> Replaced{false};

  std::string IpText() const;

  // Ends the tunnel once: fires the close signal, frees the address and the
  // admission slot, writes the closing record. A later or concurrent call
  // returns after the first one has finished.
  boost::asio::awaitable<void> Close();
  bool IsClosed() const { return CloseChan.IsClosed(); }

  // A new active DTLS channel sending through `sender`, or none while one
  // is active.
  std::shared_ptr<DtlsSession> NewDtlsConn(std::shared_ptr<DtlsSender> sender = nullptr);
  std::shared_ptr<DtlsSession> GetDtlsSession() const;

  // Counts n bytes; downstream, waits for the limiter's tokens.
  boost::asio::awaitable<std::expected<void, std::string>> RateLimit(int64_t n, bool up);
  // One period step of the rate task; RatePeriod calls it every period.
  void RateTick();
  // The rate task: ticks every period until the close signal.
  boost::asio::awaitable<void> RatePeriod();

  // The connection's strand: the rate task runs on it.
  const boost::asio::any_io_executor& Strand() const { return strand_; }

  void SetMtu(std::string_view requested);
  void SetIfName(std::string name);
  // ("lzs", true) when compression is on and the client accepts lzs.
  std::pair<std::string, bool> SetPickCmp(std::string_view kind, std::string_view accept_encoding);

 private:
  friend class Session;
  friend struct RegistryAccess;
  // Close with the session's tunnel lock already held by the caller.
  boost::asio::awaitable<void> CloseHeld();

  // The rate task runs here.
  boost::asio::any_io_executor strand_;
  bool closed_ = false;  // under Sess->tunnelMux_
  std::atomic<std::shared_ptr<DtlsSession>> dSess_;
};

// The connection-log record of a tunnel's start (ActiveStatusConnected) or
// end (ActiveStatusClosed, with the text of its logout code): the session's
// client fields, the tunnel address and the connection's remote address,
// stamped now.
model::ActiveLog TunnelRecord(const ConnSession& c, int64_t status);

}  // namespace tvpn::internal::session
