/*
 * Runs one proxy's status machine from two directions: a timed loop that calls pass(), and calls
 * from outside that bring server answers, work connections, health results and the final stop.
 * pass() announces the proxy through handler_ and leaves it in "wait start"; SetRunningStatus then
 * takes the answer, runs the proxy object and settles on "running" or "start error". Health
 * callbacks touch just health_ and the timer, so the resulting phase change is made by the next
 * pass. The members are shared without a lock, which holds because the code stays on one executor.
 */
#include "tarnvale-admin-api/common/zel/client/proxy/proxy_wrapper.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"

namespace tadmin::common::zel::client::proxy {

namespace asio = boost::asio;
using errors::Fail;

// wake_ is declared before ctx_, so it takes the executor from c before c is moved from;
// reordering the members would break this.
Wrapper::Wrapper(ctx::Context c) : wake_(c.Executor()), ctx_(std::move(c)) {}

std::shared_ptr<Wrapper> Wrapper::NewWrapper(const ctx::Context& c, std::shared_ptr<const v1::ProxyConfigurer> cfg,
                                             const v1::ClientCommonConfig& common, event::Handler handler,
                                             std::shared_ptr<msg::MessageTransporter> transporter) {
  const auto& base = cfg->GetBaseConfig();
  auto xl = c.Log()->Spawn();
  xl->AddPrefix({base.Name, base.Name, 10});
  std::shared_ptr<Wrapper> w(new Wrapper(c.Child().WithLogger(xl)));
  w->xl_ = xl;
  w->status_ = {base.Name, base.Type, std::string(ProxyPhaseNew), "", cfg, ""};
  w->handler_ = std::move(handler);
  w->msg_transporter_ = transporter;
  // With a check configured, health_ starts at 1, so pass() announces nothing until the first
  // success callback sets it to 0.
  if (!base.HealthCheck.Type.empty() && base.Backend.LocalPort > 0) {
    w->health_ = 1;
    // The wrapper owns the monitor, so a strong pointer in these callbacks would form a cycle and
    // neither would be freed.
    std::weak_ptr<Wrapper> weak = w;
    w->monitor_ = health::Monitor::NewMonitor(
        w->ctx_, base.HealthCheck, JoinHostPort(base.Backend.LocalIP, base.Backend.LocalPort),
        [weak] {
          if (auto s = weak.lock()) s->statusNormalCallback();
        },
        [weak] {
          if (auto s = weak.lock()) s->statusFailedCallback();
        });
    xl->Tracef("enable health check monitor");
  }
  // The result may be null; SetRunningStatus then reports the proxy type as unsupported.
  w->pxy_ = NewProxy(w->ctx_, cfg, common, std::move(transporter));
  return w;
}

void Wrapper::SetInWorkConnCallback(HandleWorkConnFunc cb) {
  if (pxy_) pxy_->SetInWorkConnCallback(std::move(cb));
}

void Wrapper::Start() {
  auto self = shared_from_this();
  ctx::Spawn(ctx_.Executor(), xl_, "proxy status loop", [self]() { return self->checkWorker(); });
  if (monitor_) monitor_->Start();
}

asio::awaitable<void> Wrapper::checkWorker() {
  auto self = shared_from_this();
  const auto& t = ctx_.timing();
  if (monitor_) {
    // The first health check can finish before the first pass.
    wake_.expires_after(t.Seconds(firstPassDelayWithHealthCheck));
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  while (!closed_) {
    pass();
    wake_.expires_after(t.Seconds(statusCheckInterval));
    // as_tuple turns a cancelled wait into an error code instead of an exception, so expiry and
    // cancel both lead back to the closed_ test.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Wrapper::pass() {
  const auto& t = ctx_.timing();
  const auto now = t.Now();
  const auto& phase = status_.Phase;
  // Example: an announcement sent at 0 and never answered is repeated at about 21 s, the first 3 s
  // pass later than the 20 s limit.
  if (health_ == 0) {
    if (phase == ProxyPhaseNew || phase == ProxyPhaseCheckFailed ||
        (phase == ProxyPhaseWaitStart && now > last_send_start_msg_ + t.Seconds(waitResponseTimeout)) ||
        (phase == ProxyPhaseStartErr && now > last_start_err_ + t.Seconds(startErrTimeout))) {
      xl_->Tracef("change status from [{}] to [{}]", phase, ProxyPhaseWaitStart);
      status_.Phase = ProxyPhaseWaitStart;
      event::StartProxyPayload p;
      status_.Cfg->MarshalToMsg(p.NewProxyMsg);
      last_send_start_msg_ = now;
      handler_(std::move(p));
    }
  } else if (phase == ProxyPhaseRunning || phase == ProxyPhaseWaitStart) {
    sendClose();
    xl_->Tracef("change status from [{}] to [{}]", phase, ProxyPhaseCheckFailed);
    status_.Phase = ProxyPhaseCheckFailed;
  }
}

void Wrapper::sendClose() { handler_(event::CloseProxyPayload{msg::CloseProxy{status_.Name}}); }

errors::Result<void> Wrapper::SetRunningStatus(const std::string& remote_addr, const std::string& resp_err) {
  // An answer that arrives after a failed health check or Stop finds another phase and must not
  // run the proxy.
  if (status_.Phase != ProxyPhaseWaitStart) return Fail(std::string("status not wait start, ignore start message"));
  status_.RemoteAddr = remote_addr;
  if (!resp_err.empty()) {
    status_.Phase = ProxyPhaseStartErr;
    status_.Err = resp_err;
    last_start_err_ = ctx_.timing().Now();
    return Fail(resp_err);
  }
  auto ran = pxy_ ? pxy_->Run() : Fail("proxy type [" + status_.Type + "] is not supported by this client");
  if (!ran) {
    // The server has accepted the proxy by now, so a local failure has to be withdrawn there;
    // pass() tries again after startErrTimeout.
    sendClose();
    status_.Phase = ProxyPhaseStartErr;
    status_.Err = ran.error().What();
    last_start_err_ = ctx_.timing().Now();
    return Fail(ran.error());
  }
  status_.Phase = ProxyPhaseRunning;
  status_.Err.clear();
  return {};
}

void Wrapper::Stop() {
  if (closed_) return;
  // Set before the timer is cancelled, so the woken loop exits instead of making another pass.
  closed_ = true;
  wake_.cancel();
  if (pxy_) pxy_->Close();
  if (monitor_) monitor_->Stop();
  ctx_.Cancel();
  status_.Phase = ProxyPhaseClosed;
  sendClose();
}

void Wrapper::statusNormalCallback() {
  // Stored before the cancel so that the woken pass sees the new value.
  health_ = 0;
  if (!closed_) wake_.cancel();
  xl_->Infof("health check success");
}

void Wrapper::statusFailedCallback() {
  health_ = 1;
  if (!closed_) wake_.cancel();
  xl_->Infof("health check failed");
}

void Wrapper::InWorkConn(std::shared_ptr<net::Conn> conn, const msg::StartWorkConn& m) {
  if (!pxy_ || status_.Phase != ProxyPhaseRunning) {
    conn->Close();
    return;
  }
  xl_->Debugf("start a new work connection, localAddr: {} remoteAddr: {}", conn->LocalAddr().String(),
              conn->RemoteAddr().String());
  // The task holds the proxy object itself, so it does not depend on the wrapper staying alive.
  auto pxy = pxy_;
  ctx::Spawn(ctx_.Executor(), xl_, "work connection", [pxy, conn, m]() { return pxy->InWorkConn(conn, m); });
}

}  // namespace tadmin::common::zel::client::proxy
