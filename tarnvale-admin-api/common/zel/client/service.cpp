/*
 * Logs in to the relay server, turns the logged-in connection into a control and replaces that
 * control whenever it ends, until the context is cancelled. NewService must come first, since it
 * makes the auth setter that login uses; Run then moves the work onto the strand and can succeed
 * only once per service. There, one login loop produces the first control, after which a second
 * coroutine waits for each control to end and logs in again. The current control, the proxy and
 * visitor lists and the grace period are shared state, so stops, updates and status queries from
 * outside go through the strand too.
 */
#include "tarnvale-admin-api/common/zel/client/service.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"
#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"
#include "tarnvale-admin-api/common/zel/client/read_deadline.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/server.h"
#include "tarnvale-admin-api/common/zel/pkg/util/net/dns.h"

namespace tadmin::common::zel::client {

namespace asio = boost::asio;
using errors::Fail;

namespace {

constexpr std::string_view kLoginVersion = "1.0.0";
// Limits only the wait for the login answer; opening, dialling and writing the request are over
// before this clock starts.
constexpr double kLoginTimeoutSeconds = 10;

// Settled by the target the program was built for, not by the machine: a 32-bit x86 build on a
// 64-bit system still reports "386".
constexpr std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

auth::AuthClientSettings AuthSettings(const v1::AuthClientConfig& a) {
  auth::AuthClientSettings s;
  s.Method = a.Method;
  s.AdditionalScopes = a.AdditionalScopes;
  s.Token = a.Token;
  // Filled by position, so the order of these values matters.
  s.OIDC = {a.OIDC.ClientID, a.OIDC.ClientSecret, a.OIDC.Audience, a.OIDC.Scope, a.OIDC.TokenEndpointURL,
            a.OIDC.AdditionalEndpointParams};
  return s;
}

}  // namespace

// The context is built on the strand, so strand_ has to be initialised before ctx_. Without a
// connector creator in the options, NewConnector is used.
Service::Service(asio::io_context& io, ServiceOptions options)
    : io_(io),
      strand_(asio::make_strand(io)),
      ctx_(strand_, xlog::New(), options.Timing),
      common_(std::move(options.Common)),
      proxy_cfgs_(std::move(options.ProxyCfgs)),
      visitor_cfgs_(std::move(options.VisitorCfgs)),
      client_spec_(std::move(options.ClientSpec)),
      config_file_path_(std::move(options.ConfigFilePath)),
      connector_creator_(options.ConnectorCreator ? std::move(options.ConnectorCreator) : ConnectorCreator(NewConnector)),
      handle_work_conn_cb_(std::move(options.HandleWorkConnCb)) {}

// RunHere closes the web server at its normal end; this covers a service that never ran or whose
// run ended by an exception.
Service::~Service() {
  if (web_server_) web_server_->Close();
}

// Nothing is sent to the relay server yet. On a failure the half-built service is dropped, and its
// destructor closes a web server already made. Routes are registered last, once the auth setter
// exists.
errors::Result<std::shared_ptr<Service>> Service::NewService(asio::io_context& io, ServiceOptions options) {
  options.Common.Complete();
  std::shared_ptr<Service> svc(new Service(io, std::move(options)));
  if (svc->common_.WebServer.Port > 0) {
    auto web = pkg::util::http::Server::New(io, svc->common_.WebServer);
    if (!web) return Fail(web.error());
    svc->web_server_ = std::move(*web);
  }
  auto setter = auth::NewAuthSetter(AuthSettings(svc->common_.Auth));
  if (!setter) return Fail(setter.error());
  svc->auth_setter_ = *setter;
  if (svc->web_server_) svc->registerRouteHandlers();
  return svc;
}

// Gives 0 when the configuration asked for no web server.
std::uint16_t Service::WebServerPort() const { return web_server_ ? web_server_->Port() : 0; }

// Returns at once. The cancelled context ends the login loops and wakes RunHere, which then closes
// the control with this grace period; the end of Run tells that the stop is complete.
void Service::GracefulClose(ctx::Duration grace) {
  // Posted: the grace period is the strand's to read, and it must be in
  // place before the stop is seen.
  asio::post(strand_, [self = shared_from_this(), grace] {
    self->graceful_shutdown_duration_ = grace;
    self->ctx_.Cancel();
  });
}

// Success means only that the update was queued; what the control makes of the lists is not
// reported back.
errors::Result<void> Service::UpdateAllConfigurer(proxy::ProxyList proxies, visitor::VisitorList visitors) {
  asio::post(strand_, [self = shared_from_this(), proxies = std::move(proxies), visitors = std::move(visitors)] {
    // Stored even when no control is running, because the next successful login starts its control
    // from these members.
    self->proxy_cfgs_ = proxies;
    self->visitor_cfgs_ = visitors;
    if (self->ctl_) self->ctl_->UpdateAllConfigurer(proxies, visitors);
  });
  return {};
}

asio::awaitable<std::vector<proxy::WorkingStatus>> Service::GetAllProxyStatus() {
  auto self = shared_from_this();
  // Named first: g++ 12 mishandles capturing lambdas inside a co_await.
  auto status = [self]() -> asio::awaitable<std::vector<proxy::WorkingStatus>> {
    // The list is empty before the first login and again once stop() has taken the control out.
    if (!self->ctl_) co_return std::vector<proxy::WorkingStatus>{};
    co_return self->ctl_->ProxyManager().GetAllProxyStatus();
  };
  co_return co_await asio::co_spawn(strand_, status, asio::use_awaitable);
}

asio::awaitable<errors::Result<void>> Service::Run(xlog::Context parent) {
  auto self = shared_from_this();
  // The caller may be on any executor; the service runs on its strand. An
  // exception ends the service, as an error, not the caller.
  auto run = RunHere(std::move(parent));
  // With as_tuple an exception arrives as e instead of being thrown here, so r counts only when e
  // is null.
  auto [e, r] = co_await asio::co_spawn(strand_, std::move(run), asio::as_tuple(asio::use_awaitable));
  if (e) {
    ctx_.Log()->Errorf("the tunnel service ended by an exception: {}", tv::async::Describe(e));
    co_return Fail("the tunnel service ended by an exception: " + tv::async::Describe(e));
  }
  co_return r;
}

// Must run on the strand. It ends without error after a plain stop, also one that comes during the
// first login, and with an error when a failed first login cancelled the context.
asio::awaitable<errors::Result<void>> Service::RunHere(xlog::Context parent) {
  auto self = shared_from_this();
  // Tested and set on the strand without a suspension between, so of two overlapping calls just
  // one gets through.
  if (ran_) co_return Fail(std::string("the service has run already"));
  ran_ = true;
  ctx_ = ctx_.WithLogger(xlog::FromContextSafe(parent));
  auto xl = ctx_.Log();

  // Only the relay client's own lookups use this server.
  if (!common_.DNSServer.empty()) pkg::util::net::SetDefaultDNSAddress(common_.DNSServer);

  // A stop that came before the run leaves the web server unstarted.
  if (web_server_ && !ctx_.IsDone()) {
    xl->Infof("admin server listen on {}", web_server_->Addr());
    web_server_->Run([xl](std::string err) { xl->Warnf("admin server exit with error: {}", err); });
  }

  co_await loopLoginUntilSuccess(ctx_.timing().Seconds(10), common_.LoginFailExit.value_or(false));
  errors::Result<void> result;
  // The login loop returns no result; a control in ctl_ is the sign that it succeeded.
  if (ctl_) {
    ctx::Spawn(strand_, xl, "keep controller working", [self]() { return self->keepControllerWorking(); });
    co_await ctx::WaitDone(ctx_);
    co_await stop();
  } else if (auto cause = ctx_.Cause()) {
    result = Fail(fmt::format(kLoginFailExitFormat, cause->What()));
  }
  // The web server lives as long as the service runs.
  if (web_server_) web_server_->Close();
  co_return result;
}

// On success the caller takes over the open connection and its connector. On failure both are
// closed here, or the connector alone if dialling never gave a connection.
asio::awaitable<errors::Result<Service::LoginResult>> Service::login() {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  auto connector = connector_creator_(ctx_, common_);
  auto opened = co_await connector->Open();
  if (!opened) {
    connector->Close();
    co_return Fail(opened.error());
  }
  auto dialled = co_await connector->Connect();
  if (!dialled) {
    connector->Close();
    co_return Fail(dialled.error());
  }
  auto conn = *dialled;
  auto fail = [&](errors::Error e) {
    conn->Close();
    connector->Close();
    return Fail(std::move(e));
  };

  msg::Login login;
  login.Version = std::string(kLoginVersion);
  login.Os = "linux";
  login.Arch = std::string(BuildArch());
  login.PoolCount = common_.Transport.PoolCount;
  login.User = common_.User;
  login.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  // The id from the last successful login goes back to the server on a relogin.
  login.RunID = run_id_;
  login.Metas = common_.Metadatas;
  if (client_spec_) login.ClientSpec = *client_spec_;
  auto filled = co_await auth_setter_->SetLogin(login);
  if (!filled) co_return fail(filled.error());
  msg::Message out = login;
  auto written = co_await msg::WriteMsg(*conn, out);
  if (!written) co_return fail(written.error());
  msg::LoginResp resp;
  auto read = co_await ReadMsgWithDeadline(ctx_, conn, ctx_.timing().Seconds(kLoginTimeoutSeconds), resp);
  if (!read) co_return fail(read.error());
  // A refusal is a normally read answer with a non-empty Error, so it needs its own check after
  // the read.
  if (!resp.Error.empty()) {
    xl->Errorf("{}", resp.Error);
    co_return fail(errors::Error(resp.Error));
  }
  // Set past the last failure exit, so a failed attempt keeps the earlier id for the next one.
  run_id_ = resp.RunID;
  // The first run id stays the prefix of every line, also after a relogin.
  xl->AddPrefix({"runID", run_id_});
  xl->Infof("login to server success, get run id [{}]", run_id_);
  co_return LoginResult{conn, connector};
}

// Retries until a control runs or the context is cancelled. The delay doubles from 1 s up to
// max_interval: with 10 s, the step after 8 is 10 rather than 16, jitter aside.
asio::awaitable<void> Service::loopLoginUntilSuccess(ctx::Duration max_interval, bool first_login_exit) {
  auto self = shared_from_this();
  const auto& timing = ctx_.timing();
  auto backoff = wait::NewFastBackoffManager(
      wait::FastBackoffOptions{.Duration = timing.Seconds(1), .Factor = 2, .Jitter = 0.1, .MaxDuration = max_interval},
      timing.clock, timing.random);
  // Named first: g++ 12 mishandles capturing lambdas inside a co_await.
  wait::PassFunc attempt = [self, first_login_exit]() -> asio::awaitable<wait::PassResult> {
        auto xl = self->ctx_.Log();
        xl->Infof("try to connect to server...");
        wait::PassResult failed;
        failed.failed = true;
        auto logged_in = co_await self->login();
        if (!logged_in) {
          xl->Warnf("connect to server error: {}", logged_in.error().What());
          // Cancelling ends this loop, and the error stays as the cause from which RunHere builds
          // its result.
          if (first_login_exit) self->ctx_.Cancel(logged_in.error());
          co_return failed;
        }
        SessionContext session;
        session.Common = self->common_;
        session.RunID = self->run_id_;
        session.Conn = logged_in->conn;
        // True without a client spec; only the type "ssh-tunnel" turns it off.
        session.ConnEncrypted = !(self->client_spec_ && self->client_spec_->Type == "ssh-tunnel");
        session.AuthSetter = self->auth_setter_;
        session.Connector = logged_in->connector;
        auto ctl = Control::NewControl(self->ctx_, std::move(session));
        if (!ctl) {
          logged_in->conn->Close();
          logged_in->connector->Close();
          xl->Errorf("NewControl error: {}", ctl.error().What());
          co_return failed;
        }
        (*ctl)->ProxyManager().SetInWorkConnCallback(self->handle_work_conn_cb_);
        (*ctl)->Run(self->proxy_cfgs_, self->visitor_cfgs_);
        // ctl_ is switched before the wait, so an update or status query that gets the strand
        // meanwhile reaches the new control. On the first login there is no old one.
        if (auto old = std::exchange(self->ctl_, *ctl)) co_await old->GracefulClose(ctx::Duration::zero());
        wait::PassResult done;
        done.done = true;
        co_return done;
  };
  co_await wait::BackoffUntil(attempt, *backoff, true, ctx_.Done(), timing.sleep);
}

// The inner loop retries failed logins; the outer one handles controls that started and later
// ended. Login failures here pass false, so they never end the service.
asio::awaitable<void> Service::keepControllerWorking() {
  auto self = shared_from_this();
  if (auto ctl = ctl_) co_await ctl->Done().Wait();
  const auto& timing = ctx_.timing();
  // Sessions that keep ending get up to 3 quick retries of about 0.2 s within 60 s, then delays
  // growing from 1 s to at most 20 s.
  auto backoff = wait::NewFastBackoffManager(wait::FastBackoffOptions{.Duration = timing.Seconds(1),
                                                                      .Factor = 2,
                                                                      .Jitter = 0.1,
                                                                      .MaxDuration = timing.Seconds(20),
                                                                      .FastRetryCount = 3,
                                                                      .FastRetryDelay = timing.Seconds(0.2),
                                                                      .FastRetryJitter = 0.5,
                                                                      .FastRetryWindow = timing.Seconds(60)},
                                             timing.clock, timing.random);
  wait::PassFunc round = [self]() -> asio::awaitable<wait::PassResult> {
        co_await self->loopLoginUntilSuccess(self->ctx_.timing().Seconds(20), false);
        wait::PassResult round;
        auto ctl = self->ctl_;
        if (!ctl) co_return round;  // stopped
        co_await ctl->Done().Wait();
        // "control is closed and try another loop"
        round.failed = true;
        co_return round;
  };
  co_await wait::BackoffUntil(round, *backoff, true, ctx_.Done(), timing.sleep);
}

// Waits for the control to close, so Run does not return before that; without a control it does
// nothing.
asio::awaitable<void> Service::stop() {
  auto self = shared_from_this();
  // Taken out first: an update during the grace period only stores the lists.
  if (auto ctl = std::exchange(ctl_, nullptr)) co_await ctl->GracefulClose(graceful_shutdown_duration_);
}

}  // namespace tadmin::common::zel::client
