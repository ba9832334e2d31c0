// The xtcp visitor without a punched path: what a local connection gets
// while no session comes, when punching attempts start, the retry bucket of
// keepTunnelOpen, and that closing ends every task. The visitor runs under
// a real visitor manager; the control stream is a queue whose pre-checks
// the test answers as a relay server does when the proxy is not published,
// so no attempt gets as far as sending UDP.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/visitor/manager.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/util/wait/until.h"

namespace {

namespace asio = boost::asio;
namespace visitor = tadmin::common::zel::client::visitor;
namespace ctx = tadmin::common::zel::client::ctx;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace msg = tadmin::common::zel::pkg::msg;
namespace net = tadmin::common::zel::pkg::util::net;
namespace errors = tadmin::common::zel::pkg::util::errors;
namespace wait = tadmin::common::zel::pkg::util::wait;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kSecond = 10ms;  // one second of the visitor's waits

std::uint16_t FreePort(asio::io_context& io) {
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct XtcpOptions {
  std::string fallback_to;
  bool keep_open = false;
  int max_retries = 0;
  int retry_interval = 0;
};

std::shared_ptr<v1::VisitorConfigurer> Xtcp(const v1::ClientCommonConfig& common, std::uint16_t port,
                                            const XtcpOptions& o) {
  auto c = std::make_shared<v1::XTCPVisitorConfig>();
  c->Name = "x";
  c->Type = "xtcp";
  c->ServerName = "secret";
  c->ServerUser = "a";
  c->SecretKey = "k";
  c->BindPort = port;
  c->FallbackTo = o.fallback_to;
  c->KeepTunnelOpen = o.keep_open;
  c->MaxRetriesAnHour = o.max_retries;
  c->MinRetryInterval = o.retry_interval;
  c->Complete(common);
  return c;
}

std::shared_ptr<v1::VisitorConfigurer> Stcp(const v1::ClientCommonConfig& common, const std::string& name) {
  auto c = std::make_shared<v1::STCPVisitorConfig>();
  c->Name = name;
  c->Type = "stcp";
  c->ServerName = "secret";
  c->ServerUser = "a";
  c->SecretKey = "k";
  c->BindPort = -1;  // reached only by hand-over
  c->Complete(common);
  return c;
}

struct Fixture {
  explicit Fixture(std::function<void(ctx::Timing&)> tweak = {}) {
    auto timing = std::make_shared<ctx::Timing>();
    timing->second = kSecond;
    if (tweak) tweak(*timing);
    common.Complete();
    control = std::make_shared<msg::SendQueue>(io.get_executor(), 64);
    transporter = msg::NewMessageTransporter(control);
    visitor::Helper h;
    h.ConnectServer = [this]() -> asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> {
      ++dials;
      co_return errors::Fail(std::string("no relay server in this test"));
    };
    h.Transporter = transporter;
    h.RunID = "run";
    ctx::Context c(io.get_executor(), tadmin::common::zel::pkg::util::xlog::New(), timing);
    m = visitor::Manager::NewManager(c, common, 10 * kSecond, h);
    asio::co_spawn(io, Broker(), asio::detached);
  }

  // What the relay server answers when no xtcp proxy of that name exists.
  asio::awaitable<void> Broker() {
    while (auto frame = co_await control->Receive()) {
      auto* v = std::get_if<msg::NatHoleVisitor>(&*frame);
      if (!v) continue;
      prechecks.push_back(*v);
      msg::Message answer =
          msg::NatHoleResp{.TransactionID = v->TransactionID, .Error = "xtcp server for [a.secret] doesn't exist"};
      transporter->DispatchWithType(std::move(answer), msg::TypeNameNatHoleResp, v->TransactionID);
    }
  }

  // Ends everything the fixture started; true when no task is left.
  bool CloseAll() {
    m->Close();
    control->Close();
    io.restart();
    io.run_for(10s);
    return io.stopped();
  }

  // Connects `n` local connections at once and waits until each is closed
  // from the visitor's side.
  void ConnectAndWaitForClose(std::uint16_t port, int n) {
    int closed = 0;
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(io, [&, port]() -> asio::awaitable<void> {
        tcp::socket s(io);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        char b;
        auto [ec, got] = co_await s.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
        ++closed;
      }, asio::detached);
    }
    for (int i = 0; i < 4000 && closed < n; ++i) io.run_for(5ms);
    EXPECT_EQ(closed, n);
  }

  asio::io_context io;
  v1::ClientCommonConfig common;
  std::shared_ptr<msg::SendQueue> control;
  std::shared_ptr<msg::MessageTransporter> transporter;
  std::shared_ptr<visitor::Manager> m;
  std::vector<msg::NatHoleVisitor> prechecks;
  int dials = 0;
};

// A local connection that gets no session within its limit: closed, or
// handed to the fall-back visitor (an stcp visitor, which then asks the
// session for a server connection).
TEST(XtcpVisitor, ConnectionWithoutASessionIsClosedOrHandedToTheFallback) {
  struct Case {
    const char* name;
    std::string fallback_to;
    int dials;                // server connections asked by the fall-back
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no fall-back: 20 s, then closed", "", 0, {"[x] open tunnel error: open tunnel timeout"}},
      {"fall-back running: handed over after fallbackTimeoutMs",
       "fb",
       1,
       {"[x] open tunnel error: context deadline exceeded"}},
      {"fall-back not running: closed",
       "nobody",
       0,
       {"[x] transfer connection to visitor nobody error: visitor [nobody] not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto port = FreePort(f.io);
    testing::internal::CaptureStdout();
    f.m->UpdateAll({Xtcp(f.common, port, {.fallback_to = c.fallback_to}), Stcp(f.common, "fb")});
    f.io.run_for(5 * kSecond);
    EXPECT_TRUE(f.prechecks.empty()) << "nothing goes to the relay server before a local connection";
    f.ConnectAndWaitForClose(port, 1);
    EXPECT_TRUE(f.CloseAll());
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.dials, c.dials);
    ASSERT_FALSE(f.prechecks.empty());
    EXPECT_TRUE(f.prechecks[0].PreCheck);
    EXPECT_EQ(f.prechecks[0].ProxyName, "a.secret");
    EXPECT_NE(out.find("[x] nathole precheck error: xtcp server for [a.secret] doesn't exist"), std::string::npos)
        << out;
    for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

// Two connections waiting together are served by one attempt; while that
// attempt's 10-second pause lasts (here: until the end) their polls start
// no other, and each gives up after its 20 s.
TEST(XtcpVisitor, AttemptsRunOneAtATimeWithAPauseAfterEach) {
  std::vector<ctx::Duration> pauses;
  Fixture f([&](ctx::Timing& t) {
    t.sleep = [&](ctx::Duration d, wait::StopSignal& stop) -> asio::awaitable<bool> {
      pauses.push_back(d);
      co_return co_await wait::SleepOrStop(std::chrono::hours(1), stop);
    };
  });
  const auto port = FreePort(f.io);
  testing::internal::CaptureStdout();
  f.m->UpdateAll({Xtcp(f.common, port, {})});
  f.ConnectAndWaitForClose(port, 2);
  EXPECT_TRUE(f.CloseAll());
  auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.prechecks.size(), 1u);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_GT(pauses[0], ctx::Duration::zero());
  EXPECT_LE(pauses[0], 10 * kSecond) << "the rest of 10 s after the attempt began";
  EXPECT_EQ(Count(out, "open tunnel error: open tunnel timeout"), 2u) << out;
}

// keepTunnelOpen: an attempt at start with no local connection, then a
// check every minRetryInterval; failed checks take tokens from a bucket of
// maxRetriesAnHour, and the check after the bucket is empty waits for the
// next token (an hour divided by the count). The clock stands still, so the
// bucket never refills here.
TEST(XtcpVisitor, KeepTunnelOpenChecksAndWaitsForARetryToken) {
  std::vector<ctx::Duration> token_waits;
  const auto frozen = std::chrono::steady_clock::now();
  Fixture f([&](ctx::Timing& t) {
    t.clock = [frozen] { return frozen; };
    t.sleep = [&](ctx::Duration d, wait::StopSignal& stop) -> asio::awaitable<bool> {
      if (d <= 10 * kSecond) co_return co_await wait::SleepOrStop(d, stop);  // an attempt's pause
      token_waits.push_back(d);
      std::cout << "WAITING FOR A TOKEN" << std::endl;
      co_return co_await wait::SleepOrStop(std::chrono::hours(1), stop);
    };
  });
  testing::internal::CaptureStdout();
  f.m->UpdateAll({Xtcp(f.common, FreePort(f.io), {.keep_open = true, .max_retries = 2, .retry_interval = 1})});
  for (int i = 0; i < 4000 && token_waits.empty(); ++i) f.io.run_for(5ms);
  EXPECT_TRUE(f.CloseAll());
  auto out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(f.prechecks.empty()) << "an attempt at start";
  ASSERT_EQ(token_waits.size(), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(token_waits[0]).count(),
              std::chrono::duration<double>(1800 * kSecond).count(), 0.01);
  auto before = out.substr(0, out.find("WAITING FOR A TOKEN"));
  EXPECT_EQ(Count(before, "[x] keepTunnelOpenWorker get tunnel connection error: no tunnel session"), 3u)
      << "two checks take the two tokens, the third waits\n"
      << out;
}

// Closing ends the start-events task, the keep-open task (also its first,
// blocking start request), every waiting connection and the listeners.
TEST(XtcpVisitor, CloseEndsEveryTask) {
  struct Case {
    const char* name;
    bool keep_open;
    bool connection_waiting;
  };
  const Case cases[] = {
      {"closed before its tasks ran", false, false},
      {"keepTunnelOpen, closed before its tasks ran", true, false},
      {"closed while a local connection waits", false, true},
      {"keepTunnelOpen, closed while a local connection waits", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto port = FreePort(f.io);
    f.m->UpdateAll({Xtcp(f.common, port, {.keep_open = c.keep_open})});
    bool closed = false;
    if (c.connection_waiting) {
      asio::co_spawn(f.io, [&]() -> asio::awaitable<void> {
        tcp::socket s(f.io);
        co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        char b;
        auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), asio::as_tuple(asio::use_awaitable));
        closed = bool(ec);
      }, asio::detached);
      for (int i = 0; i < 4000 && f.prechecks.empty(); ++i) f.io.run_for(5ms);
      ASSERT_FALSE(f.prechecks.empty());
    }
    EXPECT_TRUE(f.CloseAll()) << "a task of the visitor is left";
    EXPECT_EQ(closed, c.connection_waiting);
  }
}

}  // namespace
