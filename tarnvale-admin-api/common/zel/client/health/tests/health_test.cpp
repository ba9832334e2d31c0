// Health checks against a small local HTTP server whose answers the test
// chooses; the loop's sleep is the test's hook, so each check's outcome is
// set before it runs.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarnvale-admin-api/common/zel/client/health/health.h"

namespace {

namespace asio = boost::asio;
namespace health = tadmin::common::zel::client::health;
namespace ctx = tadmin::common::zel::client::ctx;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace xlog = tadmin::common::zel::pkg::util::xlog;
using asio::ip::tcp;
using namespace std::chrono_literals;

// /ok 200, /fail 500, /moved 301 to /ok, /loop 302 to itself, /script the
// status in `script`; keeps the Host header it saw last.
class HttpServer {
 public:
  // Port 0 lets the system pick a free port, which Addr reads back from the bound acceptor. The
  // accept loop is spawned here but makes progress only while the test runs `io`, and it uses this
  // object, so the server must live as long as `io` is being run.
  explicit HttpServer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Accept(), asio::detached);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Closing makes the pending accept complete with an error, and that ends Accept the next time
  // `io` runs.
  void Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  int script = 200;
  std::string last_host;

 private:
  // Serves one connection at a time: the next accept waits until the current answer is written. A
  // request that cannot be read is dropped and the loop goes on; a failed accept ends it.
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string in;
      // Reading up to the blank line is enough, because a GET carries no body.
      auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n",
                                                      asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      // Offset 4 skips "GET ". For "GET /ok HTTP/1.1" the next space is at 7, so the path is the 3
      // characters "/ok".
      std::string path = in.substr(4, in.find(' ', 4) - 4);
      auto h = in.find("\r\nHost: ");
      // The 8 is the length of "\r\nHost: ", line break included. The match is case-sensitive, and
      // a request without such a line leaves the earlier value in place.
      if (h != std::string::npos) last_host = in.substr(h + 8, in.find("\r\n", h + 8) - h - 8);
      std::string head;
      if (path == "/ok") head = "200 OK";
      if (path == "/fail") head = "500 Internal Server Error";
      // `head` is spliced in right after the HTTP version, so it can carry a Location header
      // behind the status text.
      if (path == "/moved") head = "301 Moved Permanently\r\nLocation: /ok";
      if (path == "/loop") head = "302 Found\r\nLocation: /loop";
      if (path == "/script") head = script == 200 ? "200 OK" : "503 Service Unavailable";
      if (head.empty()) head = "404 Not Found";
      // Content-Length 4 is the length of "body". The socket is local to the loop's pass, so it
      // closes after the write, as the Connection header announces.
      std::string out = "HTTP/1.1 " + head + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody";
      co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    }
  }
  tcp::acceptor acceptor_;
};

ctx::Context Ctx(asio::io_context& io, std::shared_ptr<ctx::Timing> timing = nullptr) {
  if (!timing) timing = std::make_shared<ctx::Timing>();
  return ctx::Context(io.get_executor(), xlog::New(), timing);
}

// Zero and negative settings give the defaults: timeout 0 becomes 3 s, interval -5 becomes 10 s,
// and a maximum of 0 failures becomes 1. The path "health" gains its leading slash, and a tcp
// check has no URL even when a path is set.
TEST(HealthMonitor, SettingsAndTheirDefaults) {
  asio::io_context io;
  struct Case {
    v1::HealthCheckConfig cfg;
    std::string url;
    ctx::Duration timeout, interval;
    std::uint64_t max_failed;
  } cases[] = {
      {{.Type = "http", .TimeoutSeconds = 0, .MaxFailed = 0, .IntervalSeconds = -5, .Path = "health"},
       "http://127.0.0.1:8080/health", 3s, 10s, 1},
      {{.Type = "http", .TimeoutSeconds = 2, .MaxFailed = 3, .IntervalSeconds = 7, .Path = "/x"},
       "http://127.0.0.1:8080/x", 2s, 7s, 3},
      {{.Type = "tcp", .Path = "/ignored"}, "", 3s, 10s, 1},
  };
  for (const auto& c : cases) {
    // Empty callbacks will do here, since the monitor is never started.
    auto m = health::Monitor::NewMonitor(Ctx(io), c.cfg, "127.0.0.1:8080", {}, {});
    EXPECT_EQ(m->URL(), c.url);
    EXPECT_EQ(m->Timeout(), c.timeout);
    EXPECT_EQ(m->Interval(), c.interval);
    EXPECT_EQ(m->MaxFailedTimes(), c.max_failed);
  }
  EXPECT_EQ(health::CanonicalHeaderKey("x-forwarded-FOR"), "X-Forwarded-For");
}

TEST(HealthMonitor, OneCheck) {
  asio::io_context io;
  HttpServer server(io);
  // Binding to port 0 and closing again yields a port that was free a moment ago, so a connect to
  // it should be refused.
  tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closed_addr = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Case {
    const char* name;
    std::string type, addr, path;
    std::vector<v1::HTTPHeader> headers;
    std::string want;  // "" : healthy; else the start of the error
  } cases[] = {
      {"tcp, listening", "tcp", server.Addr(), "", {}, ""},
      {"tcp, nobody listens", "tcp", closed_addr, "", {}, "dial tcp " + closed_addr + ": connect: "},
      {"http 200", "http", server.Addr(), "ok", {}, ""},
      {"http 500", "http", server.Addr(), "fail", {}, "do http health check, StatusCode is [500] not 2xx"},
      {"a redirect to a page that answers 200", "http", server.Addr(), "moved", {}, ""},
      {"redirects without end", "http", server.Addr(), "loop", {}, "Get \"http://" + server.Addr() + "/loop\": stopped after 10 redirects"},
      {"another check type", "udp", server.Addr(), "", {}, "error health check type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::HealthCheckConfig cfg{.Type = c.type, .Path = c.path, .HTTPHeaders = c.headers};
    auto m = health::Monitor::NewMonitor(Ctx(io), cfg, c.addr, {}, {});
    std::optional<tadmin::common::zel::pkg::util::errors::Result<void>> got;
    // The lambda is handed over uncalled, so co_spawn keeps the closure alive for as long as the
    // coroutine runs. The loop below uses run_one because the server's accept loop never finishes
    // by itself, and a plain run would not return.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await m->doCheck(); }, asio::detached);
    while (!got) io.run_one();
    if (c.want.empty()) {
      EXPECT_TRUE(*got) << got->error().What();
    } else {
      EXPECT_FALSE(*got);
      if (!*got) EXPECT_TRUE(got->error().What().starts_with(c.want)) << got->error().What();
    }
  }
  // A header named host in any case sets the request's host.
  v1::HealthCheckConfig cfg{.Type = "http", .Path = "ok", .HTTPHeaders = {{"hOsT", "app.example"}, {"X-A", "1"}}};
  auto m = health::Monitor::NewMonitor(Ctx(io), cfg, server.Addr(), {}, {});
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await m->doCheck());
    done = true;
  }, asio::detached);
  while (!done) io.run_one();
  // Proves that the configured value, not the address connected to, was sent as Host.
  EXPECT_EQ(server.last_host, "app.example");
  server.Close();
}

// The reports over a sequence of outcomes: the first success reports, a
// success clears the failure count, maxFailed failures in a row report.
TEST(HealthMonitor, ReportsChangesOnly) {
  asio::io_context io;
  HttpServer server(io);
  // Check 0 fails before any success and reports nothing. Check 1 is the first success, and check
  // 2 changes nothing. Failures 3 and 4 are cleared by the success at 5, so the count starts over
  // and reaches three at check 8. Check 9 then reports healthy again.
  const std::vector<int> outcomes = {503, 200, 200, 503, 503, 200, 503, 503, 503, 200};
  std::size_t next = 0;
  std::vector<std::string> reports;
  auto timing = std::make_shared<ctx::Timing>();
  // Declared ahead of the sleep hook, which captures it by reference; it is filled in below,
  // before `io` runs and the hook can be called.
  std::shared_ptr<health::Monitor> m;
  // Between checks: set the next outcome, or stop at the end of the list.
  timing->sleep = [&](ctx::Duration, tadmin::common::zel::pkg::util::wait::StopSignal&) -> asio::awaitable<bool> {
    // `next` is the index of the check under way and rises only here, so the callbacks record
    // which check caused them. At 10 the list is used up: the monitor is stopped, and the test's
    // loop ends on the same value.
    if (++next == outcomes.size()) {
      m->Stop();
      co_return false;
    }
    server.script = outcomes[next];
    co_return true;
  };
  server.script = outcomes[0];
  m = health::Monitor::NewMonitor(Ctx(io, timing), {.Type = "http", .MaxFailed = 3, .Path = "script"}, server.Addr(),
                                  [&] { reports.push_back("normal " + std::to_string(next)); },
                                  [&] { reports.push_back("failed " + std::to_string(next)); });
  m->Start();
  while (next < outcomes.size()) io.run_one();
  EXPECT_EQ(reports, (std::vector<std::string>{"normal 1", "failed 8", "normal 9"}));
  server.Close();
  // Gives the cancelled accept and the stopped monitor a chance to finish while the locals they
  // refer to still exist.
  io.run_for(100ms);
}

}  // namespace
