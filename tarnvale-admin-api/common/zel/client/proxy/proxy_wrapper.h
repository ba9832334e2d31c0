#pragma once
// One configured proxy of a control session and its status machine: it
// announces the proxy to the relay server (NewProxy), takes the answer,
// announces again when the server stays silent or refused, withdraws the
// proxy (CloseProxy) when its health check fails or it is removed, and
// hands the server's work connections to the proxy object while it runs.
// Everything runs on the session's executor.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "tarnvale-admin-api/common/zel/client/event/event.h"
#include "tarnvale-admin-api/common/zel/client/health/health.h"
#include "tarnvale-admin-api/common/zel/client/proxy/proxy.h"

namespace tadmin::common::zel::client::proxy {

namespace wait = pkg::util::wait;
namespace xlog = pkg::util::xlog;

inline constexpr std::string_view ProxyPhaseNew = "new";
inline constexpr std::string_view ProxyPhaseWaitStart = "wait start";
inline constexpr std::string_view ProxyPhaseRunning = "running";
inline constexpr std::string_view ProxyPhaseStartErr = "start error";
inline constexpr std::string_view ProxyPhaseCheckFailed = "check failed";
inline constexpr std::string_view ProxyPhaseClosed = "closed";

// In seconds of the session's timing.
inline constexpr double statusCheckInterval = 3;
inline constexpr double waitResponseTimeout = 20;
inline constexpr double startErrTimeout = 30;
inline constexpr double firstPassDelayWithHealthCheck = 0.5;

struct WorkingStatus {
  std::string Name;
  std::string Type;
  std::string Phase;
  std::string Err;
  std::shared_ptr<const v1::ProxyConfigurer> Cfg;
  std::string RemoteAddr;
};

class Wrapper : public std::enable_shared_from_this<Wrapper> {
 public:
  static std::shared_ptr<Wrapper> NewWrapper(const ctx::Context& c, std::shared_ptr<const v1::ProxyConfigurer> cfg,
                                             const v1::ClientCommonConfig& common, event::Handler handler,
                                             std::shared_ptr<msg::MessageTransporter> transporter);
  // The status loop and, with a health check, the monitor.
  void Start();
  // Final: closes the proxy object, stops the monitor, sends CloseProxy.
  void Stop();
  // The server's answer to NewProxy.
  errors::Result<void> SetRunningStatus(const std::string& remote_addr, const std::string& resp_err);
  // Served while running, else closed at once.
  void InWorkConn(std::shared_ptr<net::Conn> conn, const msg::StartWorkConn& m);
  void SetInWorkConnCallback(HandleWorkConnFunc cb);
  WorkingStatus GetStatus() const { return status_; }

 private:
  explicit Wrapper(ctx::Context c);
  boost::asio::awaitable<void> checkWorker();
  void pass();
  void statusNormalCallback();
  void statusFailedCallback();
  void sendClose();

  WorkingStatus status_;
  std::shared_ptr<Proxy> pxy_;
  std::shared_ptr<health::Monitor> monitor_;
  event::Handler handler_;
  std::shared_ptr<msg::MessageTransporter> msg_transporter_;
  std::atomic<std::uint32_t> health_{0};  // 0 healthy or unchecked, 1 failing or not yet checked
  wait::TimePoint last_send_start_msg_{};
  wait::TimePoint last_start_err_{};
  bool closed_ = false;
  // Waits of the status loop; cancelled to begin the next pass at once.
  boost::asio::steady_timer wake_;
  ctx::Context ctx_;
  std::shared_ptr<xlog::Logger> xl_;
};

}  // namespace tadmin::common::zel::client::proxy
