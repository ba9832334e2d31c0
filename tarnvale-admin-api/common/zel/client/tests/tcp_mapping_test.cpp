// TCP mappings end to end, in one process: the relay double binds a public
// port for each NewProxy, and a user connection there is carried over a
// work connection to a local service of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "lib/http/proxy_protocol.h"
#include "tarnvale-admin-api/common/zel/client/sabrik.h"
#include "tarnvale-admin-api/common/zel/client/service.h"
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"
#include "tarnvale-admin-api/common/zel/client/tests/relay_e2e.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_double/tests/test_client.h"

namespace {

namespace rd = tests::relay_double;
namespace client = tadmin::common::zel::client;
namespace config = tadmin::common::zel::pkg::config;
namespace ctx = tadmin::common::zel::client::ctx;
namespace zelmodel = tadmin::model::zel;
using namespace relay_double_test;
using namespace relay_e2e;
using namespace std::chrono_literals;

// The name goes in without a prefix: the record's ProductCode "p1" and the name "web" reach the
// relay joined as "p1.web", which is the name the test asks for.
zelmodel::Proxy Mapping(std::string name, std::uint16_t local_port, int remote_port) {
  return {.Name = std::move(name), .Type = "tcp", .LocalIp = "127.0.0.1", .LocalPort = local_port,
          .RemotePort = remote_port};
}

// The relay's frame list is never cleared, so each step waits for the running total: 2 after the
// start, 4 after one changed mapping, 6 after the new session, 8 after the removal. A step added
// in between shifts all later totals and the offset used at the end.
TEST(TcpMapping, RenderedMappingCarriesDataReloadsAndReconnects) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(),
                        {.tls = rd::TlsOptions{.cert_file = Certs().F("server.crt"), .key_file = Certs().F("server.key")},
                         .mux = true});
  // The relay has to be started before its port is read into the record below.
  ASSERT_TRUE(relay.Start());
  LocalService local(io);
  // Both mappings lead to the same local service; they differ in name and remote port, which is
  // enough to tell their frames apart.
  zelmodel::ClientConfig rec{.ServerAddr = "127.0.0.1", .ServerPort = relay.Port(), .ProductCode = "p1",
                             .Token = "relay-secret",
                             .Proxies = {Mapping("web", local.Port(), 6000), Mapping("db", local.Port(), 6001)}};
  auto text = client::RenderConfig(rec);
  ASSERT_TRUE(text);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    std::optional<errors::Result<void>> result;
    auto ended = std::make_shared<msg::DoneSignal>(io.get_executor());
    // The start call does not return until the client is stopped, so it runs on a task of its own
    // while the test body goes on. The result is stored before the signal closes, so whoever has
    // waited on the signal may read it.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      result = co_await client::StartZelClientBySabrik(io, *text);
      ended->Close();
    }, asio::detached);

    auto port = co_await relay.PublicPort("p1.web");
    auto [sent, echoed] = co_await RoundTrip(port, 50 * 1024 * 1024);
    EXPECT_TRUE(sent == echoed) << "50 MB through the relay and back";
    // The public port of "web" can be known before "db" has been announced, so the exact
    // comparison has to wait for the second frame.
    co_await Until([&] { return relay.ProxyFrames().size() == 2; });
    EXPECT_EQ(relay.ProxyFrames(), (std::vector<std::string>{"NewProxy p1.web", "NewProxy p1.db"}));

    // Unchanged: nothing is sent. One mapping changed: that one alone.
    EXPECT_TRUE(client::ReloadZelClientBySabrik(*text));
    // Index 1 is "db", moving from 6001 to 6002. The change shows at the relay as a close followed
    // by a new announcement, while "web" sends nothing.
    rec.Proxies[1].RemotePort = 6002;
    EXPECT_TRUE(client::ReloadZelClientBySabrik(*client::RenderConfig(rec)));
    // With >= a surplus frame still ends the wait and then fails the comparison with the full list
    // in the message; with == the wait could step past the value and hang. The list also proves
    // the unchanged reload silent, since any frame it had caused would stand in it.
    co_await Until([&] { return relay.ProxyFrames().size() >= 4; });
    EXPECT_EQ(relay.ProxyFrames(), (std::vector<std::string>{"NewProxy p1.web", "NewProxy p1.db", "CloseProxy p1.db",
                                                             "NewProxy p1.db"}));

    // A new session re-announces every mapping, with the previous run id.
    relay.KillSessions();
    // Four frames so far plus one announcement for each of the two mappings make six. The login
    // count alone would not do, because the announcements follow the login.
    co_await Until([&] { return relay.Logins().size() == 2 && relay.ProxyFrames().size() >= 6; });
    EXPECT_EQ(relay.Logins()[1].RunID, "relay-double-run");
    // The port is asked for again because the new session's announcement binds one anew; the
    // earlier number need not hold.
    auto again = co_await relay.PublicPort("p1.web");
    auto [sent2, echoed2] = co_await RoundTrip(again, 1024 * 1024);
    EXPECT_TRUE(sent2 == echoed2);

    // All removed: one CloseProxy each.
    rec.Proxies.clear();
    EXPECT_TRUE(client::ReloadZelClientBySabrik(*client::RenderConfig(rec)));
    co_await Until([&] { return relay.ProxyFrames().size() >= 8; });
    auto frames = relay.ProxyFrames();
    // Skips the six frames already accounted for. The two closings may come in either order, so
    // they are sorted before the comparison.
    std::vector<std::string> last(frames.begin() + 6, frames.end());
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<std::string>{"CloseProxy p1.db", "CloseProxy p1.web"}));

    client::StopZelClientBySabrik();
    // Stopping makes the pending start call return. Waiting here ensures that the result is set
    // before it is read and that the client has ended before the relay goes.
    co_await ended->Wait();
    // Two checks in one: the start call did return, and what it returned is a success.
    EXPECT_TRUE(result && *result);
    local.Close();
    relay.Stop();
  }, 60s);
}

// The extra lines are appended last so that they fall inside the [[proxies]] table, which in TOML
// stays open until the next header. Put earlier, the same keys would belong to the top level. Each
// extra line has to bring its own newline.
std::string Text(std::uint16_t relay_port, std::uint16_t local_port, const std::string& proxy_extra) {
  return "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay_port) +
         "\nuser = \"p1\"\nauth.token = \"t0k\"\nloginFailExit = false\ntransport.tls.enable = false\n"
         "[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
         std::to_string(local_port) + "\nremotePort = 6000\n" + proxy_extra;
}

// Runs one transfer for each case and judges it by the first bytes the local service reads, which
// shows whether a header was put before the user's data.
TEST(TcpMapping, WorkConnectionLayers) {
  struct Case {
    const char* name;
    std::string proxy_extra;
    rd::Options relay;
    std::string want_first;  // what the local service reads first ("" : the data itself)
  };
  // An expected value starting with "v2 " is a marker for the check below, not bytes on the wire:
  // the rest of it is compared with the parsed source address. Other non-empty values are compared
  // byte for byte.
  Case cases[] = {
      {"encryption and compression", "transport.useEncryption = true\ntransport.useCompression = true\n",
       {.token = "t0k", .mux = true}, ""},
      {"PROXY v1 with no destination address", "transport.proxyProtocolVersion = \"v1\"\n",
       {.token = "t0k", .mux = true, .user_src_addr = "203.0.113.5", .user_src_port = 40000, .user_dst_port = 6000},
       "PROXY TCP4 203.0.113.5 127.0.0.1 40000 6000\r\n"},
      {"PROXY v2 over IPv6", "transport.proxyProtocolVersion = \"v2\"\n",
       {.token = "t0k", .mux = true, .user_src_addr = "2001:db8::1", .user_src_port = 40000,
        .user_dst_addr = "2001:db8::2", .user_dst_port = 6000},
       "v2 [2001:db8::1]:40000"},
      {"a source port of 0: no header", "transport.proxyProtocolVersion = \"v1\"\n",
       {.token = "t0k", .mux = true, .user_src_addr = "203.0.113.5"}, ""},
  };
  // Each case builds its own context, relay, local service and client, so index 0 of the recorded
  // first reads belongs to the case at hand.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    rd::RelayDouble relay(io.get_executor(), c.relay);
    ASSERT_TRUE(relay.Start());
    LocalService local(io);
    auto svc = ServiceFromText(io, Text(relay.Port(), local.Port(), c.proxy_extra));
    ASSERT_TRUE(svc);
    RunToEnd(io, [&]() -> asio::awaitable<void> {
      auto run = svc->Run();
      asio::co_spawn(io, std::move(run), asio::detached);
      auto port = co_await relay.PublicPort("p1.web");
      // Compressible bytes, so that compression changes the stream.
      std::string data(200 * 1024, 'z');
      auto [sent, echoed] = co_await RoundTrip(port, 256 * 1024, data);
      // The payload is all 'z' and the headers hold no such run, so the first "zzz" marks where
      // the header ends: 45 for the v1 line, counting its CR LF. If the first read held the header
      // alone, find would give npos and substr would take the whole read.
      const std::size_t header = c.want_first.empty() ? 0 : local.firsts.at(0).find("zzz");
      if (c.want_first.empty()) {
        EXPECT_TRUE(sent == echoed);
        // Data at offset 0 means that no header came first and, in the first case, that encryption
        // and compression were undone before the local service.
        EXPECT_EQ(local.firsts.at(0).substr(0, 3), "zzz");
      } else if (c.want_first.starts_with("v2 ")) {
        auto parsed = tv::http::ParseProxyV2(local.firsts.at(0).substr(0, header));
        // The ASSERT macros contain a plain return, which a coroutine may not use. So the check is
        // an EXPECT, and the next line guards the dereference itself.
        EXPECT_TRUE(parsed);
        if (parsed) EXPECT_EQ("v2 " + parsed->source, c.want_first);
      } else {
        EXPECT_EQ(local.firsts.at(0).substr(0, header), c.want_first);
      }
      svc->GracefulClose(0ms);
      local.Close();
      relay.Stop();
    });
  }
}

TEST(TcpMapping, ParallelConnectionsWithTheServiceOnTwoThreads) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = "t0k", .mux = true});
  ASSERT_TRUE(relay.Start());
  LocalService local(io);
  auto svc = ServiceFromText(io, Text(relay.Port(), local.Port(), "transport.useEncryption = true\n"));
  ASSERT_TRUE(svc);
  constexpr int kConnections = 8;
  // Sized before any task starts: each task writes its own element and the vector never
  // reallocates, so the two threads need no lock here.
  std::vector<std::pair<std::string, std::string>> trips(kConnections);
  std::atomic<bool> finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Shared between this coroutine and the service task, so the signal lives until the later of
    // the two lets go of it.
    auto ended = std::make_shared<msg::DoneSignal>(io.get_executor());
    asio::co_spawn(io, [&svc, ended]() -> asio::awaitable<void> {
      co_await svc->Run();
      ended->Close();
    }, asio::detached);
    auto port = co_await relay.PublicPort("p1.web");
    // Each user connection on a task of its own, so that the two threads
    // carry several work connections of one session at once.
    std::vector<std::shared_ptr<msg::DoneSignal>> done;
    for (int i = 0; i < kConnections; ++i) {
      done.push_back(std::make_shared<msg::DoneSignal>(io.get_executor()));
      // The index is captured by value because the loop moves on before the task ends. The lambda
      // itself is handed to co_spawn, which keeps it, and so its captures, alive for as long as
      // the coroutine runs.
      asio::co_spawn(io, [&trips, i, port, d = done.back()]() -> asio::awaitable<void> {
        // Each connection carries a different length, 2097152 bytes plus its index, so data
        // swapped between two connections cannot compare equal.
        trips[i] = co_await RoundTrip(port, 2 * 1024 * 1024 + i);
        d->Close();
      }, asio::detached);
    }
    // All transfers have to be over before the sessions are killed, or the cut would show up as a
    // mismatch in one of them.
    for (auto& d : done) co_await d->Wait();
    relay.KillSessions();
    co_await Until([&] { return relay.Logins().size() == 2; });
    auto again = co_await relay.PublicPort("p1.web");
    auto [sent, echoed] = co_await RoundTrip(again, 64 * 1024);
    EXPECT_TRUE(sent == echoed) << "after a new session";
    svc->GracefulClose(0ms);
    co_await ended->Wait();
    local.Close();
    relay.Stop();
    finished = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Both threads run the same context under the same limit. run_for returns early once no work is
  // left, so 60 s is reached only when something hangs.
  std::thread second([&] { io.run_for(60s); });
  io.run_for(60s);
  second.join();
  // Checked before the transfers: after a timeout, untouched pairs hold two empty strings and
  // would pass as equal.
  ASSERT_TRUE(finished) << "the exchange did not complete";
  for (int i = 0; i < kConnections; ++i) EXPECT_TRUE(trips[i].first == trips[i].second) << "connection " << i;
  // The context counts as stopped when it ran out of work, but not when run_for merely reached its
  // time limit, so a leftover timer or socket is noticed here.
  EXPECT_TRUE(io.stopped()) << "work was left after the service stopped";
}

TEST(TcpMapping, BandwidthLimitCountsBothDirections) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = "t0k", .mux = true});
  ASSERT_TRUE(relay.Start());
  LocalService local(io);
  auto svc = ServiceFromText(io, Text(relay.Port(), local.Port(), "transport.bandwidthLimit = \"10KB\"\n"));
  ASSERT_TRUE(svc);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, svc->Run(), asio::detached);
    auto port = co_await relay.PublicPort("p1.web");
    // 15 KiB each way: 30 KiB on the work connection against a bucket of
    // 10 KiB, so at least 2 s, however fast the machine. Only a lower bound:
    // a slow machine takes longer without failing.
    auto start = std::chrono::steady_clock::now();
    auto [sent, echoed] = co_await RoundTrip(port, 15 * 1024);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(sent == echoed);
    // The bucket covers the first 10 of the 30 KiB; the other 20 at 10 KiB per second take 2 s.
    // The bound leaves 200 ms of slack below that.
    EXPECT_GE(took, 1800ms);
    svc->GracefulClose(0ms);
    local.Close();
    relay.Stop();
  });
}

TEST(TcpMapping, RefusedProxyIsRetried) {
  asio::io_context io;
  // Declared before the relay, whose callback holds a reference to it.
  int asked = 0;
  rd::RelayDouble relay(io.get_executor(),
                        {.token = "t0k", .mux = true, .proxy_answer = [&](const msg::NewProxy&) -> std::string {
                           // The first request is refused with this text; each later one gets an
                           // empty answer, which accepts it.
                           return ++asked == 1 ? "port already used" : "";
                         }});
  ASSERT_TRUE(relay.Start());
  LocalService local(io);
  // 30 s of retry delay take 0.6 s here.
  auto svc = ServiceFromText(io, Text(relay.Port(), local.Port(), ""), 20ms);
  ASSERT_TRUE(svc);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, svc->Run(), asio::detached);
    std::vector<client::proxy::WorkingStatus> st;
    // Polls every 5 ms and leaves the matching status in st, so the checks after it see the same
    // snapshot that ended the wait. A phase shorter than the polling step could be missed; "start
    // error" lasts for the retry delay of 0.6 s and is seen.
    auto phase = [&](std::string_view want) -> asio::awaitable<void> {
      while (true) {
        st = co_await svc->GetAllProxyStatus();
        if (st.size() == 1 && st[0].Phase == want) co_return;
        asio::steady_timer t(io, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    };
    co_await phase("start error");
    EXPECT_EQ(st[0].Err, "port already used");
    co_await phase("running");
    EXPECT_EQ(st[0].Err, "");
    // The address has no host part, just a colon and the port the relay has bound.
    EXPECT_EQ(st[0].RemoteAddr, ":" + std::to_string(co_await relay.PublicPort("p1.web")));
    // The retry is a second announcement with no CloseProxy between, since the refused one never
    // came into being at the relay.
    EXPECT_EQ(relay.ProxyFrames(), (std::vector<std::string>{"NewProxy p1.web", "NewProxy p1.web"}));
    svc->GracefulClose(0ms);
    local.Close();
    relay.Stop();
  });
}

// A proxy with a health check is announced once its local service answers,
// and withdrawn when the service goes away.
TEST(TcpMapping, HealthCheckTakesTheMappingDown) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = "t0k", .mux = true});
  ASSERT_TRUE(relay.Start());
  LocalService local(io);
  auto svc = ServiceFromText(io, Text(relay.Port(), local.Port(), "healthCheck.type = \"tcp\"\nhealthCheck.intervalSeconds = 1\n"),
                             20ms);
  ASSERT_TRUE(svc);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, svc->Run(), asio::detached);
    // Waiting for the port makes sure the mapping is up before the local service goes; closed
    // earlier, it might never be announced.
    co_await relay.PublicPort("p1.web");
    local.Close();
    co_await Until([&] { return relay.ProxyFrames().size() >= 2; });
    EXPECT_EQ(relay.ProxyFrames(), (std::vector<std::string>{"NewProxy p1.web", "CloseProxy p1.web"}));
    // Read after the relay has received the CloseProxy, so the failed check has already taken
    // effect on the client's side.
    auto st = co_await svc->GetAllProxyStatus();
    EXPECT_EQ(st.at(0).Phase, "check failed");
    svc->GracefulClose(0ms);
    relay.Stop();
  });
}

// The older INI layout runs like the current one.
TEST(TcpMapping, FromAnIniFile) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), {.token = "t0k", .mux = true});
  ASSERT_TRUE(relay.Start());
  LocalService local(io);
  TempDir dir;
  const auto path = dir.File("zelc.ini");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the loader opens it. The section name "web" serves as the proxy's name and gives
  // "p1.web" together with the user.
  std::ofstream(path) << "[common]\nserver_addr = 127.0.0.1\nserver_port = " << relay.Port()
                      << "\nuser = p1\ntoken = t0k\nlogin_fail_exit = false\ntls_enable = false\n\n"
                      << "[web]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = " << local.Port()
                      << "\nremote_port = 6000\nuse_encryption = true\n";
  bool legacy = false;
  auto loaded = config::LoadClientConfig(path, false, &legacy);
  ASSERT_TRUE(loaded) << loaded.error().What();
  // Confirms that the INI path was really taken and the file was not read as the current layout.
  EXPECT_TRUE(legacy);
  client::ServiceOptions o;
  o.Common = loaded->common;
  o.ProxyCfgs = loaded->proxies;
  // Yields a result that holds the service, hence the double dereference below, which is valid
  // only after the assertion on it.
  auto svc = client::Service::NewService(io, std::move(o));
  ASSERT_TRUE(svc);
  RunToEnd(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, (*svc)->Run(), asio::detached);
    auto port = co_await relay.PublicPort("p1.web");
    auto [sent, echoed] = co_await RoundTrip(port, 64 * 1024);
    EXPECT_TRUE(sent == echoed);
    (*svc)->GracefulClose(0ms);
    local.Close();
    relay.Stop();
  });
}

}  // namespace
