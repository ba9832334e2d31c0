/*
 * Builds a session's message plumbing in NewControl and drives it from Worker, which runs the
 * dispatcher until the control stream ends and then tears everything down in a fixed order.
 * Incoming messages reach the handlers through the dispatcher; a request for a work connection
 * becomes its own task, so a slow dial does not hold up the reader. Closing the connection is how
 * the other paths end a session: a heartbeat timeout, an error in a Pong and a graceful close all
 * go through CloseSession, and Worker does the rest. The counters and last_pong_ have no lock, so
 * they must be touched only on the session's executor.
 */
#include "tarnvale-admin-api/common/zel/client/control.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"
#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"
#include "tarnvale-admin-api/common/zel/client/read_deadline.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"

namespace tadmin::common::zel::client {

namespace asio = boost::asio;
using errors::Fail;

// last_pong_ starts at construction time, so the heartbeat timeout is measured from there until
// the first Pong arrives.
Control::Control(ctx::Context c, SessionContext session)
    : ctx_(std::move(c)),
      xl_(ctx_.Log()),
      session_(std::move(session)),
      done_(std::make_shared<msg::DoneSignal>(ctx_.Executor())),
      last_pong_(ctx_.timing().Now()),
      repeats_(std::make_unique<xlog::Repeats>(xl_, ctx_.timing().Seconds(kRepeatWindowSeconds))) {}

// A control that was never run has not been through Worker, the other place that closes ended_.
Control::~Control() { ended_.Close(); }

// Nothing is read from the stream here: handlers, transporter and managers are all in place before
// Worker runs the dispatcher. The callbacks hold weak pointers because the control owns the
// dispatcher and the visitor manager that keep them; strong ones would form a cycle and the
// control would never be freed.
errors::Result<std::shared_ptr<Control>> Control::NewControl(ctx::Context c, SessionContext session) {
  std::shared_ptr<Control> ctl(new Control(std::move(c), std::move(session)));
  // rw is what the dispatcher reads and writes, either the bare connection or the cipher around
  // it. session_.Conn stays the bare connection, which CloseSession closes in both cases.
  std::shared_ptr<pkg::util::stream::AsyncStream> rw = ctl->session_.Conn;
  if (ctl->session_.ConnEncrypted) {
    auto cipher = pkg::transport::NewCryptoReadWriter(*ctl->session_.Conn, ctl->session_.Common.Auth.Token);
    if (!cipher) return Fail(cipher.error());
    rw = std::move(*cipher);
  }
  ctl->dispatcher_ = msg::Dispatcher::New(rw);
  std::weak_ptr<Control> weak = ctl;
  // This handler awaits nothing: OnReqWorkConn only starts a task or counts the request, so the
  // next message is not delayed by a dial.
  ctl->dispatcher_->RegisterHandler<msg::ReqWorkConn>([weak](msg::Message) -> asio::awaitable<void> {
    if (auto self = weak.lock()) self->OnReqWorkConn();
    co_return;
  });
  ctl->dispatcher_->RegisterHandler<msg::NewProxyResp>([weak](msg::Message m) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->HandleNewProxyResp(std::move(m));
  });
  ctl->dispatcher_->RegisterHandler<msg::NatHoleResp>([weak](msg::Message m) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->HandleNatHoleResp(std::move(m));
  });
  ctl->dispatcher_->RegisterHandler<msg::Pong>([weak](msg::Message m) -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->HandlePong(std::move(m));
  });
  // The order matters: the transporter writes to the dispatcher's send channel, and both managers
  // are given the transporter.
  ctl->transporter_ = msg::NewMessageTransporter(ctl->dispatcher_->SendChannel());
  ctl->pm_ = std::make_shared<proxy::Manager>(ctl->ctx_, ctl->transporter_, ctl->session_.Common);
  visitor::Helper helper;
  // Visitors dial through the session's own connector. One that outlives the control gets an error
  // instead of a connection.
  helper.ConnectServer = [weak]() -> asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> {
    auto self = weak.lock();
    if (!self) co_return Fail(std::string("control is closed"));
    co_return co_await self->ConnectServer();
  };
  helper.Transporter = ctl->transporter_;
  helper.RunID = ctl->session_.RunID;
  ctl->vm_ = visitor::Manager::NewManager(ctl->ctx_, ctl->session_.Common, ctl->ctx_.timing().Seconds(10),
                                          std::move(helper));
  return ctl;
}

void Control::Run(const proxy::ProxyList& proxies, const visitor::VisitorList& visitors) {
  auto self = shared_from_this();
  // The task's strong reference keeps the control alive until Worker has finished, even if the
  // caller drops its pointer.
  ctx::Spawn(ctx_.Executor(), xl_, "control worker", [self]() { return self->Worker(); });
  pm_->UpdateAll(proxies);
  vm_->UpdateAll(visitors);
}

errors::Result<void> Control::UpdateAllConfigurer(const proxy::ProxyList& proxies,
                                                  const visitor::VisitorList& visitors) {
  vm_->UpdateAll(visitors);
  pm_->UpdateAll(proxies);
  return {};
}

// A grace of zero or less skips the timer and closes the session at once. Worker closes both
// managers again when the session ends, so their Close must tolerate a second call.
asio::awaitable<void> Control::GracefulClose(ctx::Duration grace) {
  auto self = shared_from_this();
  pm_->Close();
  vm_->Close();
  if (grace > ctx::Duration::zero()) {
    asio::steady_timer t(ctx_.Executor(), grace);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  CloseSession();
}

// Reached from the heartbeat checker, HandlePong, GracefulClose and Worker itself, often more than
// once for one session, so both closes must be repeatable.
void Control::CloseSession() {
  session_.Conn->Close();
  session_.Connector->Close();
}

asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> Control::ConnectServer() {
  co_return co_await session_.Connector->Connect();
}

// Teardown starts once the dispatcher is done, whatever ended it. done_ is closed last, so that
// whoever waits on Done() finds the connection and managers closed and the final counts flushed.
asio::awaitable<void> Control::Worker() {
  auto self = shared_from_this();
  HeartbeatWorker();
  ctx::Spawn(ctx_.Executor(), xl_, "repeated lines", [self]() { return self->FlushRepeats(); });
  dispatcher_->Run();
  co_await dispatcher_->Done().Wait();
  CloseSession();
  pm_->Close();
  vm_->Close();
  ended_.Close();
  repeats_->Flush(xlog::Repeats::Clock::now(), true);
  done_->Close();
}

// Its own timer, not the loops' sleep: the counts go out on time whatever
// the loops' waits are, and the session's end ends the wait.
asio::awaitable<void> Control::FlushRepeats() {
  auto self = shared_from_this();
  auto timer = std::make_shared<asio::steady_timer>(ctx_.Executor());
  // Cancelling the timer completes the wait early, and as_tuple turns the cancellation into a
  // value instead of an exception. If the session ends 2 seconds into a 5 second window, the loop
  // flushes once more and leaves without waiting out the other 3.
  auto stop = ended_.Subscribe([timer, ex = ctx_.Executor()] { asio::post(ex, [timer] { timer->cancel(); }); });
  const auto period = ctx_.timing().Seconds(kRepeatWindowSeconds);
  while (!ended_.IsClosed()) {
    timer->expires_after(period);
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    repeats_->Flush();
  }
}

// The checker depends on the sender: without pings there are no answers to refresh last_pong_, and
// the timeout would end a healthy session. An interval of 0 with a timeout of 90 therefore starts
// neither task.
void Control::HeartbeatWorker() {
  const auto& t = session_.Common.Transport;
  auto self = shared_from_this();
  if (t.HeartbeatInterval > 0) {
    ctx::Spawn(ctx_.Executor(), xl_, "heartbeat sender", [self]() { return self->SendHeartbeats(); });
    if (t.HeartbeatTimeout > 0) {
      ctx::Spawn(ctx_.Executor(), xl_, "heartbeat checker", [self]() { return self->CheckHeartbeats(); });
    }
  }
}

asio::awaitable<void> Control::SendHeartbeats() {
  auto self = shared_from_this();
  const auto& timing = ctx_.timing();
  auto interval = timing.Seconds(double(session_.Common.Transport.HeartbeatInterval));
  // Base and maximum delay are both the interval, so with 30 seconds the factor of 2 has no room
  // to stretch the wait. The 1 second start after a failure lets a ping that could not be
  // authenticated be retried sooner.
  auto backoff = wait::NewFastBackoffManager(
      wait::FastBackoffOptions{.Duration = interval,
                               .Factor = 2,
                               .Jitter = 0.1,
                               .MaxDuration = interval,
                               .InitDurationIfFail = timing.Seconds(1)},
      timing.clock, timing.random);
  // Named first: g++ 12 mishandles capturing lambdas inside a co_await.
  wait::PassFunc beat = [self]() -> asio::awaitable<wait::PassResult> {
        self->xl_->Debugf("send heartbeat to server");
        msg::Ping ping;
        auto filled = co_await self->session_.AuthSetter->SetPing(ping);
        if (!filled) {
          self->xl_->Warnf("error during ping authentication: {}, skip sending ping message", filled.error().What());
          wait::PassResult failed;
          failed.failed = true;
          co_return failed;
        }
        msg::Message m = ping;
        // The send result is dropped and the pass counts as a success; the loop is stopped by
        // ended_, not by a failed send.
        co_await self->dispatcher_->Send(std::move(m));  // fails once the dispatcher has ended
        wait::PassResult sent;
        co_return sent;
  };
  co_await wait::BackoffUntil(beat, *backoff, true, ended_, timing.sleep);
}

// Looks once a second and closes only when the silence is longer than the timeout: with 90
// seconds, a check at exactly 90 passes and the next one, at about 91, closes the session.
asio::awaitable<void> Control::CheckHeartbeats() {
  auto self = shared_from_this();
  const auto& timing = ctx_.timing();
  auto timeout = timing.Seconds(double(session_.Common.Transport.HeartbeatTimeout));
  std::function<asio::awaitable<void>()> check = [self, timeout]() -> asio::awaitable<void> {
        if (self->ctx_.timing().Now() - self->last_pong_ > timeout) {
          self->xl_->Warnf("heartbeat timeout");
          self->CloseSession();
        }
        co_return;
  };
  co_await wait::Until(check, timing.Seconds(1), ended_, timing.sleep);
}

// A request has a task once it has a place among those being opened; the
// task then takes the waiting requests one after another, as a worker of a
// pool would. An exception there ends that task only. The session's tasks
// share its strand.
void Control::OnReqWorkConn() {
  // opening_ is raised here and not in the task, so a burst of requests is counted before any of
  // their tasks has run. With 64 being opened, the 65th request waits; with 1024 waiting as well,
  // the next is refused.
  if (opening_ < kMaxOpeningWorkConns) {
    ++opening_;
    auto self = shared_from_this();
    ctx::Spawn(ctx_.Executor(), xl_, "work connection", [self]() { return self->WorkConnTask(); });
  } else if (waiting_ < kMaxWaitingWorkConns) {
    ++waiting_;
  } else {
    repeats_->Warnf("work connection request refused: {} being opened and {} waiting already",
                    kMaxOpeningWorkConns, kMaxWaitingWorkConns);
  }
}

asio::awaitable<void> Control::WorkConnTask() {
  auto self = shared_from_this();
  // Gives the place back on every way out, an exception included; otherwise each failed task would
  // lower the limit for the rest of the session.
  struct Place {
    int& opening;
    ~Place() { --opening; }
  } place{opening_};
  // The decrement comes last in the condition, so a request is taken off the count only when this
  // task will serve it: with 3 waiting, the count drops to 2 and the loop runs again. Once the
  // session has ended, waiting requests are left unserved.
  do {
    co_await HandleReqWorkConn();
  } while (waiting_ > 0 && !ended_.IsClosed() && waiting_--);
}

// Until the hand-over at the end this coroutine owns the connection, so each failure after the
// dial must close it before returning.
asio::awaitable<void> Control::HandleReqWorkConn() {
  auto self = shared_from_this();
  auto conn = co_await session_.Connector->Connect();
  if (!conn) {
    repeats_->Warnf("start new connection to server error: {}", conn.error().What());
    co_return;
  }
  auto work = *conn;
  msg::NewWorkConn m{.RunID = session_.RunID};
  auto filled = co_await session_.AuthSetter->SetNewWorkConn(m);
  if (!filled) {
    repeats_->Warnf("error during NewWorkConn authentication: {}", filled.error().What());
    work->Close();
    co_return;
  }
  msg::Message out = m;
  auto written = co_await msg::WriteMsg(*work, out);
  if (!written) {
    repeats_->Warnf("work connection write to server error: {}", written.error().What());
    work->Close();
    co_return;
  }
  msg::StartWorkConn start;
  auto read = co_await ReadMsgWithDeadline(ctx_, work, ctx_.timing().Seconds(kStartWorkConnTimeoutSeconds), start);
  if (!read) {
    xl_->Tracef("work connection closed before response StartWorkConn message: {}", read.error().What());
    work->Close();
    co_return;
  }
  // A message that was read in full can still carry the server's refusal, so a good read alone is
  // not enough to hand the connection over.
  if (!start.Error.empty()) {
    repeats_->Errorf("StartWorkConn contains error: {}", start.Error);
    work->Close();
    co_return;
  }
  pm_->HandleWorkConn(start.ProxyName, work, start);
}

asio::awaitable<void> Control::HandleNewProxyResp(msg::Message m) {
  const auto& resp = std::get<msg::NewProxyResp>(m);
  auto started = pm_->StartProxy(resp.ProxyName, resp.RemoteAddr, resp.Error);
  if (!started) {
    repeats_->Warnf("[{}] start error: {}", resp.ProxyName, started.error().What());
  } else {
    xl_->Infof("[{}] start proxy success", resp.ProxyName);
  }
  co_return;
}

asio::awaitable<void> Control::HandleNatHoleResp(msg::Message m) {
  // The lane is copied out first because the message itself is moved into the dispatch call below.
  std::string lane = std::get<msg::NatHoleResp>(m).TransactionID;
  // A reply nobody waits for, or a second one for a lane that has its
  // reply already, is dropped at once: the read loop never waits here.
  if (!transporter_->DispatchWithType(std::move(m), msg::TypeNameNatHoleResp, lane)) {
    xl_->Tracef("dispatch NatHoleResp message to related proxy error");
  }
  co_return;
}

// Only a Pong without an error refreshes last_pong_, the time CheckHeartbeats measures from.
asio::awaitable<void> Control::HandlePong(msg::Message m) {
  const auto& pong = std::get<msg::Pong>(m);
  if (!pong.Error.empty()) {
    xl_->Errorf("Pong message contains error: {}", pong.Error);
    CloseSession();
    co_return;
  }
  last_pong_ = ctx_.timing().Now();
  xl_->Debugf("receive heartbeat from server");
  co_return;
}

}  // namespace tadmin::common::zel::client
