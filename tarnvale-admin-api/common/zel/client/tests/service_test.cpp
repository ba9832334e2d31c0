// The tunnel service and its control session against the relay double:
// logins and relogins, the first-login failure, the retry waits (with the
// loops' sleep replaced), heartbeats, work connections and the stop.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/steady_timer.hpp>

#include "tarnvale-admin-api/common/zel/client/service.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_double/tests/test_client.h"

namespace {

namespace rd = tests::relay_double;
namespace client = tadmin::common::zel::client;
namespace ctx = tadmin::common::zel::client::ctx;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace wait = tadmin::common::zel::pkg::util::wait;
using namespace relay_double_test;
using namespace std::chrono_literals;

constexpr const char* kToken = "t0k";

v1::ClientCommonConfig Common(std::uint16_t port) {
  v1::ClientCommonConfig c;
  c.ServerAddr = "127.0.0.1";
  c.ServerPort = port;
  c.User = "install-1";
  c.Auth.Token = kToken;
  c.Metadatas = {{"token", "relay-secret"}};
  c.LoginFailExit = false;
  c.Transport.TLS.Enable = false;
  c.Complete();
  c.Transport.ProxyURL = "";  // not the environment's
  return c;
}

std::shared_ptr<client::Service> NewService(asio::io_context& io, v1::ClientCommonConfig common,
                                            std::shared_ptr<ctx::Timing> timing = nullptr,
                                            client::proxy::ProxyList proxies = {}) {
  client::ServiceOptions o;
  o.Common = std::move(common);
  o.ProxyCfgs = std::move(proxies);
  o.Timing = timing;
  auto svc = client::Service::NewService(io, std::move(o));
  EXPECT_TRUE(svc) << svc.error().What();
  return svc ? *svc : nullptr;
}

// The service's Run on a task of its own; its result once it returns.
struct Running {
  std::optional<errors::Result<void>> result;
  std::chrono::steady_clock::time_point ended;
  std::shared_ptr<msg::DoneSignal> done;
};

std::shared_ptr<Running> Start(asio::io_context& io, std::shared_ptr<client::Service> svc) {
  auto r = std::make_shared<Running>();
  r->done = std::make_shared<msg::DoneSignal>(io.get_executor());
  asio::co_spawn(io, [svc, r]() -> asio::awaitable<void> {
    r->result = co_await svc->Run();
    r->ended = std::chrono::steady_clock::now();
    r->done->Close();
  }, asio::detached);
  return r;
}

// Once the session asked for a work connection has one, the client has
// read its LoginResp: the session is up. Gives the NewWorkConn's run id.
asio::awaitable<std::string> SessionUp(rd::RelayDouble& relay, rd::Connection& control) {
  msg::Message req = msg::ReqWorkConn{};
  EXPECT_TRUE(co_await control.Send(req));
  auto work = co_await relay.AcceptedWork();
  auto m = work->WorkConn();
  co_return m ? m->RunID : std::string("none");
}

TEST(Service, LogsInOverEachTransportReloginsAndStops) {
  // Unverified by the client; files only because they load faster than a new key.
  rd::TlsOptions tls{.cert_file = Certs().F("server.crt"), .key_file = Certs().F("server.key")};
  struct Case {
    const char* name;
    std::string protocol;
    bool tls;
    rd::Options relay;
  };
  Case cases[] = {
      {"tcp", "tcp", false, {.token = kToken, .mux = true}},
      {"tcp with TLS (the rendered set-up)", "tcp", true, {.token = kToken, .tls = tls, .mux = true}},
      {"websocket", "websocket", false, {.token = kToken, .websocket = true, .mux = true}},
      {"wss", "wss", false,
       {.token = kToken, .tls = tls, .websocket = true, .tls_outside = true, .mux = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), c.relay);
    ASSERT_TRUE(relay.Start());
    auto cfg = Common(relay.Port());
    cfg.Transport.Protocol = c.protocol;
    cfg.Transport.TLS.Enable = c.tls;
    auto svc = NewService(io, cfg);
    ASSERT_TRUE(svc);
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto run = Start(io, svc);
      auto first = co_await relay.Accepted();
      auto login = first->Login();
      EXPECT_TRUE(login);
      if (login) {
        EXPECT_EQ(login->Version, "1.0.0");
        EXPECT_EQ(login->Os, "linux");
        EXPECT_EQ(login->User, "install-1");
        EXPECT_EQ(login->PoolCount, 1);
        EXPECT_EQ(login->Metas, (msg::StringMap{{"token", "relay-secret"}}));
        EXPECT_EQ(login->RunID, "");
      }
      // Through the encrypted control stream and back on a work stream.
      EXPECT_EQ(co_await SessionUp(relay, *first), "relay-double-run");

      relay.KillSessions();
      auto second = co_await relay.Accepted();
      EXPECT_TRUE(second->Login() && second->Login()->RunID == "relay-double-run");
      EXPECT_EQ(co_await SessionUp(relay, *second), "relay-double-run");

      auto stop_at = std::chrono::steady_clock::now();
      svc->GracefulClose(100ms);
      co_await run->done->Wait();
      EXPECT_TRUE(run->result && *run->result);
      // The grace period passes before the connection closes.
      EXPECT_GE(run->ended - stop_at, 100ms);
      auto end = co_await second->Next();
      EXPECT_FALSE(end);
      EXPECT_EQ(relay.Logins().size(), 2u);
      relay.Stop();
    });
  }
}

TEST(Service, FirstLoginFailureWithLoginFailExit) {
  struct Case {
    const char* name;
    rd::LoginAnswer answer;
    bool reachable;
    std::string want;  // what follows "login to the server failed: "
  };
  Case cases[] = {
      {"the server refuses", rd::LoginAnswer::kRefuse, true, "relay full"},
      {"nobody listens", rd::LoginAnswer::kAccept, false, "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"no answer within the login time-out", rd::LoginAnswer::kSilent, true, "i/o timeout"},
      {"the server hangs up", rd::LoginAnswer::kClose, true, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(),
                          {.token = kToken, .answer = c.answer, .refuse_error = "relay full", .mux = true});
    ASSERT_TRUE(relay.Start());
    auto cfg = Common(c.reachable ? relay.Port() : 1);
    cfg.LoginFailExit = true;
    auto timing = std::make_shared<ctx::Timing>();
    timing->second = 50ms;  // the 10-second login time-out takes half a second
    auto svc = NewService(io, cfg, timing);
    ASSERT_TRUE(svc);
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto r = co_await svc->Run();
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().What(), "login to the server failed: " + c.want +
                                        ". With loginFailExit enabled, no additional retries will be attempted");
      }
      EXPECT_EQ(relay.Logins().size(), c.reachable ? 1u : 0u);
      relay.Stop();
    });
  }
}

// The waits between login attempts, from the loops' own sleep: doubling
// from 2 s, capped at 10 s in the first loop. Jitter is taken as 0.
TEST(Service, LoginRetryWaits) {
  asio::io_context io;
  auto timing = std::make_shared<ctx::Timing>();
  timing->random = [] { return 0.0; };
  std::vector<ctx::Duration> waits;
  std::shared_ptr<client::Service> svc;
  timing->sleep = [&](wait::Duration d, wait::StopSignal& stop) -> asio::awaitable<bool> {
    waits.push_back(d);
    if (waits.size() == 6) svc->GracefulClose(0ms);
    co_return !stop.IsClosed();
  };
  svc = NewService(io, Common(1), timing);
  ASSERT_TRUE(svc);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto r = co_await svc->Run();
    EXPECT_TRUE(r) << r.error().What();  // a stop before any login: no error
  });
  ASSERT_GE(waits.size(), 6u);
  waits.resize(6);
  EXPECT_EQ(waits, (std::vector<ctx::Duration>{2s, 4s, 8s, 10s, 10s, 10s}));
}

// Each relogin carries the run id the server gave last; the log lines keep
// the first one as their prefix. After the first two session ends the next
// round waits only the quick-retry delay.
TEST(Service, ReloginsCarryTheLastRunId) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = kToken, .fresh_run_ids = true, .mux = true});
  ASSERT_TRUE(relay.Start());
  auto timing = std::make_shared<ctx::Timing>();
  timing->random = [] { return 0.0; };
  std::vector<ctx::Duration> waits;
  timing->sleep = [&](wait::Duration d, wait::StopSignal& stop) -> asio::awaitable<bool> {
    waits.push_back(d);
    co_return !stop.IsClosed();
  };
  auto svc = NewService(io, Common(relay.Port()), timing);
  ASSERT_TRUE(svc);
  testing::internal::CaptureStdout();
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto run = Start(io, svc);
    for (int i = 0; i < 4; ++i) {
      auto conn = co_await relay.Accepted();
      co_await SessionUp(relay, *conn);
      if (i < 3) relay.KillSessions();
    }
    svc->GracefulClose(0ms);
    co_await run->done->Wait();
    relay.Stop();
  });
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> run_ids;
  for (const auto& l : relay.Logins()) run_ids.push_back(l.RunID);
  EXPECT_EQ(run_ids, (std::vector<std::string>{"", "relay-double-run-1", "relay-double-run-2", "relay-double-run-3"}));
  ASSERT_GE(waits.size(), 2u);  // the stop may add one more
  EXPECT_EQ(std::vector<ctx::Duration>(waits.begin(), waits.begin() + 2), (std::vector<ctx::Duration>{200ms, 200ms}));
  EXPECT_NE(out.find("[relay-double-run-1] login to server success, get run id [relay-double-run-3]"), std::string::npos)
      << out;
}

TEST(Service, Heartbeats) {
  struct Case {
    const char* name;
    std::optional<std::string> pong;
    std::string want_log;  // "" : the session lives on
  };
  Case cases[] = {
      {"no Pong: the session ends", std::nullopt, "heartbeat timeout"},
      {"a Pong with an error ends the session", std::string("relay says no"), "Pong message contains error: relay says no"},
      {"Pongs keep the session", std::string(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), {.token = kToken, .pong = c.pong});
    ASSERT_TRUE(relay.Start());
    auto cfg = Common(relay.Port());
    cfg.Transport.TCPMux = false;
    cfg.Transport.HeartbeatInterval = 1;
    cfg.Transport.HeartbeatTimeout = c.want_log.empty() ? 100 : 3;
    auto timing = std::make_shared<ctx::Timing>();
    timing->second = 50ms;
    auto svc = NewService(io, cfg, timing);
    ASSERT_TRUE(svc);
    testing::internal::CaptureStdout();
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto run = Start(io, svc);
      auto first = co_await relay.Accepted();
      if (c.want_log.empty()) {
        // Five heartbeats, each answered, and still the first session.
        for (int pings = 0; pings < 5;) {
          auto m = co_await first->Next();
          EXPECT_TRUE(m);
          if (!m) break;
          if (std::holds_alternative<msg::Ping>(*m)) ++pings;
        }
        EXPECT_FALSE(first->Closed());
      } else {
        auto second = co_await relay.Accepted();  // the session ended and the service logged in again
        EXPECT_TRUE(second->Login());
      }
      svc->GracefulClose(0ms);
      co_await run->done->Wait();
      relay.Stop();
    });
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.want_log.empty()) EXPECT_NE(out.find(c.want_log), std::string::npos) << out;
    if (c.want_log.empty()) {
      EXPECT_EQ(relay.Logins().size(), 1u);
    } else {
      EXPECT_GE(relay.Logins().size(), 2u);
    }
  }
}

TEST(Control, WorkConnectionsAndServerAnswers) {
  struct Case {
    const char* name;
    std::optional<msg::StartWorkConn> start;  // none: the double never answers
    std::string want_log;
  };
  Case cases[] = {
      {"StartWorkConn for a proxy that does not run", msg::StartWorkConn{.ProxyName = "web"}, ""},
      {"StartWorkConn with an error", msg::StartWorkConn{.ProxyName = "web", .Error = "no such user"},
       "StartWorkConn contains error: no such user"},
      {"no StartWorkConn within the time-out", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), {.token = kToken, .mux = true});
    ASSERT_TRUE(relay.Start());
    auto timing = std::make_shared<ctx::Timing>();
    timing->second = 50ms;  // the 10-second wait for StartWorkConn takes half a second
    auto svc = NewService(io, Common(relay.Port()), timing);
    ASSERT_TRUE(svc);
    testing::internal::CaptureStdout();
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto run = Start(io, svc);
      auto control = co_await relay.Accepted();
      msg::Message req = msg::ReqWorkConn{};
      EXPECT_TRUE(co_await control->Send(req));
      auto work = co_await relay.AcceptedWork();
      EXPECT_EQ(work->WorkConn()->RunID, "relay-double-run");
      if (c.start) {
        msg::Message start = *c.start;
        EXPECT_TRUE(co_await msg::WriteMsg(*work->Raw(), start));
      }
      // The client closes the work connection in every case.
      std::array<std::byte, 16> buf;
      auto n = co_await work->Raw()->ReadSome(buf);
      EXPECT_FALSE(n);

      // Answers nobody waits for, a duplicate among them, leave the read
      // loop going: the proxy answer after them is still handled.
      msg::Message hole = msg::NatHoleResp{.TransactionID = "tx-1"};
      EXPECT_TRUE(co_await control->Send(hole));
      EXPECT_TRUE(co_await control->Send(hole));
      msg::Message resp = msg::NewProxyResp{.ProxyName = "ghost"};
      EXPECT_TRUE(co_await control->Send(resp));
      // The read loop handles frames in order: once the next request has
      // its work connection, the answers before it were handled.
      EXPECT_TRUE(co_await control->Send(req));
      auto next = co_await relay.AcceptedWork();
      EXPECT_TRUE(next->WorkConn());
      svc->GracefulClose(0ms);
      co_await run->done->Wait();
      relay.Stop();
    });
    std::string out = testing::internal::GetCapturedStdout();
    if (!c.want_log.empty()) EXPECT_NE(out.find(c.want_log), std::string::npos) << out;
    EXPECT_NE(out.find("[ghost] start error: proxy [ghost] not found"), std::string::npos) << out;
  }
}

// A server that asks for far more work connections than it ever answers
// gets a bounded number opened at once, the next ones when places free up,
// and the rest refused with one line and then a count.
TEST(Control, WorkConnectionFloodIsBounded) {
  asio::io_context io;
  // No multiplexing: each work connection is a connection of the double's.
  rd::RelayDouble relay(io.get_executor(), {.token = kToken});
  ASSERT_TRUE(relay.Start());
  auto timing = std::make_shared<ctx::Timing>();
  // A work connection waits 3 s for StartWorkConn: far longer than opening
  // the first ones takes, even on a loaded machine.
  timing->second = 300ms;
  const auto wait = timing->Seconds(client::kStartWorkConnTimeoutSeconds);
  auto cfg = Common(relay.Port());
  cfg.Transport.TCPMux = false;
  auto svc = NewService(io, cfg, timing);
  ASSERT_TRUE(svc);
  constexpr int kRefused = 500;
  constexpr int kRequests = client::kMaxOpeningWorkConns + client::kMaxWaitingWorkConns + kRefused;
  // Work connections accepted so far; those open at once until the first
  // of them can have given up its wait.
  auto work_conns = [&] { return relay.ConnectionCount() - 1; };
  auto until = [&](std::function<bool()> ok) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!ok()) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  testing::internal::CaptureStdout();
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto run = Start(io, svc);
    auto control = co_await relay.Accepted();
    const auto first_wait_ends = std::chrono::steady_clock::now() + wait;
    msg::Message req = msg::ReqWorkConn{};
    for (int i = 0; i < kRequests; ++i) EXPECT_TRUE(co_await control->Send(req));
    co_await until([&] { return work_conns() >= client::kMaxOpeningWorkConns; });
    asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    const int opened = work_conns();
    const bool none_ended = std::chrono::steady_clock::now() < first_wait_ends;
    EXPECT_TRUE(none_ended) << "opening them took longer than their wait: the count is not of those open at once";
    if (none_ended) EXPECT_EQ(opened, client::kMaxOpeningWorkConns) << "opened at once";
    // Their waits end; waiting requests take the places.
    co_await until([&] { return work_conns() >= 2 * client::kMaxOpeningWorkConns; });
    svc->GracefulClose(0ms);
    co_await run->done->Wait();
    relay.Stop();
  });
  const std::string printed = testing::internal::GetCapturedStdout();
  std::istringstream out(printed);
  int lines = 0, refused = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.find("work connection request refused: 64 being opened and 1024 waiting already") == std::string::npos)
      continue;
    ++lines;
    const auto more = line.find(" (");
    refused += more == std::string::npos ? 1 : std::stoi(line.substr(more + 2));
  }
  EXPECT_EQ(refused, kRefused) << printed.substr(0, 2000);
  EXPECT_LE(lines, 3) << "the refusal once, then its counts";
}

// A reload while the session is down is kept and applied by the next
// session; the status of the proxies shows the new list.
TEST(Service, UpdateWhileReconnectingReachesTheNextSession) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = kToken, .mux = true});
  ASSERT_TRUE(relay.Start());
  auto make = [](std::string name) {
    auto p = std::make_shared<v1::TCPProxyConfig>();
    p->Name = std::move(name);
    p->Type = "tcp";
    return std::shared_ptr<v1::ProxyConfigurer>(p);
  };
  auto svc = NewService(io, Common(relay.Port()), nullptr, {make("install-1.old")});
  ASSERT_TRUE(svc);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto run = Start(io, svc);
    auto first = co_await relay.Accepted();
    co_await SessionUp(relay, *first);
    auto before = co_await svc->GetAllProxyStatus();
    EXPECT_EQ(before.size(), 1u);
    relay.KillSessions();
    EXPECT_TRUE(svc->UpdateAllConfigurer({make("install-1.new"), make("install-1.other")}, {}));
    auto second = co_await relay.Accepted();
    co_await SessionUp(relay, *second);
    auto after = co_await svc->GetAllProxyStatus();
    std::vector<std::string> names;
    for (const auto& s : after) names.push_back(s.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"install-1.new", "install-1.other"}));
    svc->GracefulClose(0ms);
    co_await run->done->Wait();
    relay.Stop();
  });
}

TEST(Service, StopBeforeRunEndsAtOnce) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = kToken, .mux = true});
  ASSERT_TRUE(relay.Start());
  auto svc = NewService(io, Common(relay.Port()));
  ASSERT_TRUE(svc);
  svc->GracefulClose(100ms);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto r = co_await svc->Run();
    EXPECT_TRUE(r);
    EXPECT_EQ(relay.ConnectionCount(), 0);
    relay.Stop();
  });
}

}  // namespace

namespace {

// The local admin web server listens from NewService, serves while the
// service runs and is closed when it stops; a port in use fails the build.
TEST(Service, LocalAdminWebServerLivesWithTheRun) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = kToken, .mux = true});
  ASSERT_TRUE(relay.Start());
  auto cfg = Common(relay.Port());
  cfg.WebServer.Addr = "127.0.0.1";
  {
    // A free port, asked of the system.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    cfg.WebServer.Port = probe.local_endpoint().port();
  }
  auto svc = NewService(io, cfg);
  ASSERT_TRUE(svc);
  ASSERT_EQ(svc->WebServerPort(), cfg.WebServer.Port);
  client::ServiceOptions again;
  again.Common = cfg;
  EXPECT_FALSE(client::Service::NewService(io, again)) << "a second server on the same port";
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    auto run = Start(io, svc);
    auto conn = co_await relay.Accepted();
    co_await SessionUp(relay, *conn);
    const tcp::endpoint web{asio::ip::make_address("127.0.0.1"), static_cast<asio::ip::port_type>(cfg.WebServer.Port)};
    tcp::socket s(io);
    auto [ec] = co_await s.async_connect(web, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    s.close();
    svc->GracefulClose(0ms);
    co_await run->done->Wait();
    tcp::socket after(io);
    auto [ec2] = co_await after.async_connect(web, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec2) << "still listening after the stop";
    relay.Stop();
  });
}

}  // namespace
