/*
 * Carries each local connection as a stream of one shared session object, which Run creates and
 * which is then filled and emptied in place. handleConn gets its stream through openTunnel, which
 * polls getTunnelConn; a failed try there clears the session and offers a start request.
 * processTunnelStartEvents takes the request and runs MakeNatHole on that same object, so a later
 * poll finds the session ready. keepTunnelOpenWorker, when enabled, drives the same two steps
 * without a user connection. The waits for a tunnel are bound to vctx_, so Close ends them, and
 * the tasks hold a shared pointer to the visitor while they run.
 */
#include "tarnvale-admin-api/common/zel/client/visitor/xtcp_visitor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/ratelimit/token_bucket.h"
#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"
#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"

namespace tadmin::common::zel::client::visitor {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using errors::Fail;
using std::chrono::steady_clock;

namespace {

constexpr double kAttemptSpacingSeconds = 10;
constexpr double kPollSeconds = 0.5;
constexpr double kOpenTunnelLimitSeconds = 20;
constexpr double kHourSeconds = 3600;

// Waits until `at`; false when the context ended first.
asio::awaitable<bool> SleepUntil(const ctx::Context& c, steady_clock::time_point at) {
  asio::steady_timer t(c.Executor(), at);
  auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx::WaitDone(c));
  // The index tells which side finished first, 0 being the timer. The context is asked once more
  // because it can end just as the timer fires.
  co_return r.index() == 0 && !c.IsDone();
}

}  // namespace

// The start requests: a hand-over without a buffer, so a request is taken
// only while the start-events task waits for one.
class XTCPVisitor::StartSignal {
 public:
  // With capacity 0 a send completes only against a receive, so no request can pile up while an
  // attempt or its spacing is under way.
  explicit StartSignal(const asio::any_io_executor& ex) : ch_(ex, 0) {}

  // Taken at once, or lost.
  void Offer() { (void)ch_.try_send(boost::system::error_code{}); }
  // Waits until the request is taken; false when the context ended first.
  asio::awaitable<bool> Send(const ctx::Context& c) {
    auto r = co_await (ch_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable)) ||
                       ctx::WaitDone(c));
    // The outer get picks the channel's side of the race and the inner one its error code, so a
    // channel error also counts as not taken.
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r)) && !c.IsDone();
  }
  // The next request; false when the context ended first.
  asio::awaitable<bool> Receive(const ctx::Context& c) {
    auto r = co_await (ch_.async_receive(asio::as_tuple(asio::use_awaitable)) || ctx::WaitDone(c));
    co_return r.index() == 0 && !std::get<0>(std::get<0>(r)) && !c.IsDone();
  }

 private:
  asio::experimental::channel<void(boost::system::error_code)> ch_;
};

XTCPVisitor::XTCPVisitor(VisitorContext vc, v1::XTCPVisitorConfig cfg)
    : BaseVisitor(std::move(vc)),
      cfg_(std::move(cfg)),
      vctx_(ctx_.Child()),
      startTunnelCh_(std::make_shared<StartSignal>(ctx_.Executor())) {}

XTCPVisitor::~XTCPVisitor() = default;

std::shared_ptr<Visitor> NewVisitorFor(VisitorContext vc, std::shared_ptr<const v1::XTCPVisitorConfig> cfg) {
  // Run calls shared_from_this, which throws unless a shared pointer already owns the visitor. The
  // visitor works on its own copy of the settings.
  return std::make_shared<XTCPVisitor>(std::move(vc), *cfg);
}

errors::Result<void> XTCPVisitor::Run() {
  auto self = shared_from_this();
  // The session object must exist before the listeners start, since handleConn uses it without a
  // null check. Any protocol other than the exact text "kcp" gets QUIC.
  if (cfg_.Protocol == "kcp") {
    session_ = std::make_shared<KCPTunnelSession>(vctx_);
  } else {
    session_ = std::make_shared<QUICTunnelSession>(vctx_, client_cfg_);
  }
  auto started = StartListeners(cfg_, "xtcp", [self](std::shared_ptr<net::Conn> c) { return self->handleConn(c); });
  // On this return neither background task has been spawned.
  if (!started) return started;
  ctx::Spawn(ctx_.Executor(), ctx_.Log(), "xtcp visitor start events",
             [self]() { return self->processTunnelStartEvents(); });
  if (cfg_.KeepTunnelOpen) {
    // A negative count sets no limit.
    if (cfg_.MaxRetriesAnHour >= 0) {
      // Zero is raised to 1. With 8 an hour the bucket holds 8 tokens and refills at 8/3600 a
      // second, one every 450 s; with 0 it holds one and refills hourly.
      const double n = std::max(cfg_.MaxRetriesAnHour, 1);
      const double hour = std::chrono::duration<double>(ctx_.timing().Seconds(kHourSeconds)).count();
      const auto& t = ctx_.timing();
      retryLimiter_ = std::make_shared<tv::ratelimit::TokenBucket>(
          n / hour, n, [&t]() { return t.Now(); });
    }
    ctx::Spawn(ctx_.Executor(), ctx_.Log(), "xtcp visitor keep tunnel open",
               [self]() { return self->keepTunnelOpenWorker(); });
  }
  return {};
}

void XTCPVisitor::Close() {
  std::lock_guard lock(mu_);
  BaseVisitor::Close();
  vctx_.Cancel();
  // The session is null when Close comes before Run. Cancelling first matters: an attempt still in
  // flight then sees the ended context and closes whatever session it has just made.
  if (session_) session_->Close();
}

asio::awaitable<void> XTCPVisitor::processTunnelStartEvents() {
  auto self = shared_from_this();
  const auto spacing = vctx_.timing().Seconds(kAttemptSpacingSeconds);
  while (!vctx_.IsDone()) {
    if (!co_await startTunnelCh_->Receive(vctx_)) co_return;
    // Spacing counts from the start of an attempt, not its end: one that took 3 s is followed by a
    // 7 s pause, one that took 12 s by none. The outcome is dropped here, because waiting
    // connections learn of it through their next poll.
    const auto started = steady_clock::now();
    (void)co_await MakeNatHole(vctx_, *helper_->Transporter, cfg_, client_cfg_, *session_);
    // A session made while the visitor closed is not kept.
    if (vctx_.IsDone()) session_->Close();
    const auto spent = steady_clock::now() - started;
    if (spent < spacing && !co_await ctx::Sleep(vctx_, spacing - spent)) co_return;
  }
}

asio::awaitable<void> XTCPVisitor::keepTunnelOpenWorker() {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  const auto interval = vctx_.timing().Seconds(cfg_.MinRetryInterval);
  // The first attempt at once.
  if (!co_await startTunnelCh_->Send(vctx_)) co_return;
  auto next = steady_clock::now() + interval;
  while (true) {
    if (!co_await SleepUntil(vctx_, next)) co_return;
    // A tick missed during a long wait comes at once; later ones keep the period.
    next = std::max(next + interval, steady_clock::now());
    xl->Debugf("keepTunnelOpenWorker try to check tunnel...");
    // The check opens a real stream and closes it again. On failure getTunnelConn has already
    // offered a start request, so the limiter below delays only the next check.
    auto conn = co_await getTunnelConn();
    if (conn) {
      xl->Debugf("keepTunnelOpenWorker check success");
      (*conn)->Close();
      continue;
    }
    xl->Warnf("keepTunnelOpenWorker get tunnel connection error: {}", conn.error().What());
    if (!retryLimiter_) continue;
    // Reserve gives the time until the token is due; zero or less means the loop goes on without a
    // pause.
    const auto wait = retryLimiter_->Reserve(1);
    if (wait > std::chrono::nanoseconds::zero() &&
        !co_await ctx::Sleep(vctx_, std::chrono::duration_cast<ctx::Duration>(wait))) {
      co_return;
    }
  }
}

asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> XTCPVisitor::getTunnelConn() {
  // The local pointer keeps the session object alive across the suspension.
  auto session = session_;
  auto conn = co_await session->OpenConn(vctx_);
  if (conn) co_return conn;
  // Closed before the request goes out, so the close falls on the old session and not on one the
  // new attempt makes.
  session->Close();
  startTunnelCh_->Offer();
  co_return conn;
}

asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> XTCPVisitor::openTunnel(
    std::optional<steady_clock::time_point> deadline) {
  auto self = shared_from_this();
  const auto limit = steady_clock::now() + vctx_.timing().Seconds(kOpenTunnelLimitSeconds);
  const auto poll = vctx_.timing().Seconds(kPollSeconds);
  while (true) {
    auto conn = co_await getTunnelConn();
    if (conn) co_return conn;
    // A missing session is the normal state while punching runs, so only other errors are worth a
    // warning at each poll.
    if (conn.error().What() != ErrNoTunnelSession) {
      ctx_.Log()->Warnf("get tunnel connection error: {}", conn.error().What());
    }
    if (vctx_.IsDone()) co_return Fail(errors::Canceled());
    // Sleeps to the nearest of next poll, overall limit and deadline. With a deadline of 1.2 s and
    // quick tries, they come at about 0, 0.5 and 1.0 s, then the wake at 1.2 s fails without
    // another try.
    auto wake = std::min(steady_clock::now() + poll, limit);
    if (deadline) wake = std::min(wake, *deadline);
    if (!co_await SleepUntil(vctx_, wake)) co_return Fail(errors::Canceled());
    const auto now = steady_clock::now();
    if (now >= limit) co_return Fail("open tunnel timeout");
    if (deadline && now >= *deadline) co_return Fail(errors::DeadlineExceeded());
  }
}

asio::awaitable<void> XTCPVisitor::handleConn(std::shared_ptr<net::Conn> user_conn) {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  xl->Debugf("get a new xtcp user connection");
  std::optional<steady_clock::time_point> deadline;
  if (!cfg_.FallbackTo.empty()) {
    // Dividing by 1000.0 keeps fractions: 250 ms gives 0.25 s. A timeout of 0 still allows one
    // try, since openTunnel looks at the deadline only after it.
    deadline = steady_clock::now() + vctx_.timing().Seconds(cfg_.FallbackTimeoutMs / 1000.0);
  }
  auto tunnel = co_await openTunnel(deadline);
  if (!tunnel) {
    xl->Errorf("open tunnel error: {}", tunnel.error().What());
    if (cfg_.FallbackTo.empty()) {
      user_conn->Close();
      co_return;
    }
    xl->Debugf("try to transfer connection to visitor: {}", cfg_.FallbackTo);
    // After a successful transfer the connection belongs to the other visitor and must not be
    // closed here; on failure it is still ours to close.
    auto moved = helper_->TransferConn ? helper_->TransferConn(cfg_.FallbackTo, user_conn)
                                       : errors::Result<void>(Fail(std::string("no visitor manager")));
    if (!moved) {
      xl->Errorf("transfer connection to visitor {} error: {}", cfg_.FallbackTo, moved.error().What());
      user_conn->Close();
    }
    co_return;
  }
  auto wrapped = WrapVisitorStream(*tunnel, cfg_);
  if (!wrapped) {
    xl->Errorf("create encryption stream error: {}", wrapped.error().What());
    (*tunnel)->Close();
    user_conn->Close();
    co_return;
  }
  auto remote = *wrapped;
  // Returns once the copying between the two ends is over, with an optional error text for each;
  // these go to the trace log only.
  auto [e1, e2] = co_await pkg::util::stream::Join(user_conn, remote);
  xl->Debugf("join connections closed");
  std::vector<std::string> errs;
  for (auto* e : {&e1, &e2}) {
    if (*e) errs.push_back(**e);
  }
  if (!errs.empty()) xl->Tracef("join connections errors: [{}]", fmt::join(errs, " "));
  user_conn->Close();
  remote->Close();
}

}  // namespace tadmin::common::zel::client::visitor
