// The admin program's entry points: the rendered text (bandwidth split,
// escaping, determinism) and start, reload and stop against the relay double.
#include <gtest/gtest.h>

#include "tarnvale-admin-api/common/zel/client/sabrik.h"
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_double/tests/test_client.h"

namespace {

namespace rd = tests::relay_double;
namespace client = tadmin::common::zel::client;
namespace config = tadmin::common::zel::pkg::config;
namespace zelmodel = tadmin::model::zel;
using namespace relay_double_test;
using namespace std::chrono_literals;

// The rows share one local port, 8080, which the escaping test expects back after loading.
zelmodel::Proxy Row(std::string name, int weight, int bind_width = 0) {
  return {.Name = std::move(name), .Type = "tcp", .LocalIp = "127.0.0.1", .LocalPort = 8080, .RemotePort = 6000,
          .Weight = weight, .BindWidth = bind_width};
}

// RenderConfig writes the computed shares back into BindWidth of the record it is given, so the
// widths are read after the call and rec cannot be const.
TEST(RenderConfig, BandwidthSplit) {
  struct Case {
    const char* name;
    int max_bandwidth;
    std::vector<zelmodel::Proxy> rows;
    std::vector<int> want;
  };
  // First case: 1000 / 7 = 142, then 142 * 3 = 426 and 142 * 4 = 568; multiplying first would give
  // 428 and 571. The 6 left over are not handed out. Second: the weights add up to 3, 1000 / 3 =
  // 333, and the row of weight 0 is raised to 1. Last: without a maximum, 70 and 0 pass through
  // unchanged.
  Case cases[] = {
      {"divide first, then multiply", 1000, {Row("a", 3), Row("b", 4)}, {426, 568}},
      {"a weight of 0 gets 1", 1000, {Row("a", 1), Row("b", 2), Row("c", 0)}, {333, 666, 1}},
      {"all weights 0: the row count is the total", 1000, {Row("a", 0), Row("b", 0)}, {1, 1}},
      {"no total: the carried values stay", 0, {Row("a", 5, 70), Row("b", 5, 0)}, {70, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelmodel::ClientConfig rec{.ServerAddr = "relay.example", .ServerPort = 7000, .ProductCode = "p1",
                               .Token = "tk", .MaxBandwidth = c.max_bandwidth, .Proxies = c.rows};
    auto text = client::RenderConfig(rec);
    ASSERT_TRUE(text);
    std::vector<int> got;
    for (const auto& p : rec.Proxies) got.push_back(p.BindWidth);
    EXPECT_EQ(got, c.want);
    // This finds a limit anywhere in the text; the comparison above ties it to its row. The
    // opening quote keeps 1KB from matching the end of a longer number.
    for (int w : c.want) {
      EXPECT_NE(text->find("transport.bandwidthLimit = \"" + std::to_string(w) + "KB\""), std::string::npos) << *text;
    }
  }
}

TEST(RenderConfig, ExactTextEscapingAndDeterminism) {
  zelmodel::ClientConfig rec{.ServerAddr = "relay.example", .ServerPort = 7000, .ProductCode = "p1", .Token = "tk"};
  auto bare = client::RenderConfig(rec);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare,
            "\n\t\tserverAddr = \"relay.example\"\n\t\tserverPort = 7000\n\t\tuser=\"p1\"\n\t\t"
            "metadatas.token = \"tk\"\n\t\t");

  // Values from outside: a quote that would end the string, template
  // actions reading the environment, a backslash and a control character.
  setenv("RENDER_TEST_SECRET", "leaked", 1);
  // If the quote ended the string, the next line would set localPort to 1, which the check for
  // 8080 below would catch.
  const std::string odd = "web\" \nlocalPort = 1 {{ .Envs.RENDER_TEST_SECRET }}\\\x01";
  rec.Token = "t{{x}}\"";
  rec.Proxies = {Row(odd, 1)};
  auto text = client::RenderConfig(rec);
  ASSERT_TRUE(text);
  // No brace is left for a template engine to act on, yet the token loads back with its braces, so
  // the text must carry them in an escaped form.
  EXPECT_EQ(text->find('{'), std::string::npos) << *text;
  EXPECT_EQ(*client::RenderConfig(rec), *text) << "equal records, equal text";
  auto loaded = config::LoadClientConfigFromText(*text);
  ASSERT_TRUE(loaded) << loaded.error().What();
  ASSERT_EQ(loaded->proxies.size(), 1u);
  EXPECT_EQ(loaded->proxies[0]->GetBaseConfig().Name, "p1." + odd);
  EXPECT_EQ(loaded->proxies[0]->GetBaseConfig().Backend.LocalPort, 8080);
  EXPECT_EQ(loaded->common.Metadatas.at("token"), "t{{x}}\"");
}

// The rendered text's transport: TLS without the first byte, multiplexed.
rd::Options RenderedRelay() {
  return {.tls = rd::TlsOptions{.cert_file = Certs().F("server.crt"), .key_file = Certs().F("server.key")},
          .mux = true};
}

// Rendering does not reject duplicate names: two rows called a still give text, and the clash is
// reported by the start or the reload that loads it.
std::string Rendered(std::uint16_t port, std::vector<zelmodel::Proxy> rows = {}) {
  zelmodel::ClientConfig rec{.ServerAddr = "127.0.0.1", .ServerPort = port, .ProductCode = "p1",
                             .Token = "relay-secret", .Proxies = std::move(rows)};
  return *client::RenderConfig(rec);
}

// Takes the current service through its life: reload and stop with none running, start, a good and
// a bad reload, then stop.
TEST(Sabrik, StartReloadStop) {
  asio::io_context io;
  rd::RelayDouble relay(io.get_executor(), RenderedRelay());
  ASSERT_TRUE(relay.Start());
  RunTest(io, [&]() -> asio::awaitable<void> {
    auto r = client::ReloadZelClientBySabrik(Rendered(relay.Port()));
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().What(), client::kNoCurrentServiceError);
    client::StopZelClientBySabrik();  // nothing to stop: no effect

    std::optional<errors::Result<void>> result;
    auto done = std::make_shared<msg::DoneSignal>(io.get_executor());
    // A successful start returns after the service has ended, so it runs as a task of its own
    // while the test reloads and stops it. It writes to result by reference, which is why done is
    // awaited before the test body ends.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      result = co_await client::StartZelClientBySabrik(io, Rendered(relay.Port()));
      done->Close();
    }, asio::detached);
    // Waiting for the login makes sure a service is running before the reloads below.
    auto control = co_await relay.Accepted();
    auto login = control->Login();
    EXPECT_TRUE(login);
    if (login) {
      EXPECT_EQ(login->User, "p1");
      EXPECT_EQ(login->Metas, (msg::StringMap{{"token", "relay-secret"}}));
    }
    EXPECT_FALSE(relay.Transports().at(0).first_byte);
    // Another server in the text: only the lists are taken.
    EXPECT_TRUE(client::ReloadZelClientBySabrik(Rendered(1)));
    // The refused reload leaves the service running, so the stop after it still has something to
    // end.
    auto bad = client::ReloadZelClientBySabrik(Rendered(relay.Port(), {Row("a", 0), Row("a", 0)}));
    EXPECT_FALSE(bad);
    if (!bad) EXPECT_EQ(bad.error().What(), "proxy p1.a: the name is used by an earlier proxy");
    client::StopZelClientBySabrik();
    co_await done->Wait();
    EXPECT_TRUE(result && *result) << (result && !*result ? result->error().What() : "");
    // One login in total: neither reload made the client reconnect, although the first one named
    // port 1.
    EXPECT_EQ(relay.Logins().size(), 1u);
    relay.Stop();
  });
}

TEST(Sabrik, StartFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the start of the error
  };
  // Nothing is expected to listen on loopback port 1, so the dial is refused at once. The
  // duplicate-name case has the same port but reports the validation error, so that check comes
  // before the login.
  Case cases[] = {
      {"first login fails with loginFailExit on (the default)", Rendered(1),
       "login to the server failed: dial tcp 127.0.0.1:1: connect: connection refused. With loginFailExit enabled, "
       "no additional retries will be attempted"},
      {"text that does not decode", "serverPort = \"x", ""},
      {"validation error", Rendered(1, {Row("a", 0), Row("a", 0)}), "proxy p1.a: the name is used by an earlier proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTest(io, [&]() -> asio::awaitable<void> {
      // Awaited directly, unlike in StartReloadStop: a start that fails returns by itself, with no
      // stop needed.
      auto r = co_await client::StartZelClientBySabrik(io, c.text);
      EXPECT_FALSE(r);
      if (!r) EXPECT_TRUE(r.error().What().starts_with(c.want)) << r.error().What();
    });
  }
}

}  // namespace
