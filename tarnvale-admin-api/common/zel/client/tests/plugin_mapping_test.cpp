// Every plugin behind a relay mapping: a user connection at the relay
// double's public port is carried over a work connection to the plugin.
#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/common/zel/client/service.h"
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/tests/fixtures.h"
#include "tests/relay_double/relay_double.h"

namespace {

namespace rd = tests::relay_double;
namespace client = tadmin::common::zel::client;
namespace config = tadmin::common::zel::pkg::config;
using namespace plugin_test;
using tv::testkit::Curl;
using namespace std::chrono_literals;

// Starts one backend for each kind of target, maps every plugin as a proxy of a single service,
// then fetches through each public port. The expected text comes from the backend or the served
// file, so a match proves the whole path.
TEST(PluginMapping, EveryPluginServesThroughTheRelay) {
  if (!tv::testkit::HaveProgram("curl") || !tv::testkit::HaveProgram("openssl")) GTEST_SKIP() << "no curl or openssl";
  tv::testkit::TempDir dir;
  ASSERT_TRUE(tv::testkit::MakeCert(dir.path(), "backend", "backend.test", {"backend.test"}));
  tv::testkit::WriteFile(dir / "a.txt", "static bytes");
  tv::testkit::IoThread io(2);  // the service on two I/O threads
  Origin origin(io.io());
  Echo plain(io.io());
  auto cert_dir = dir.path();
  // Given the certificate directory, this backend serves the two plugins that speak HTTPS to their
  // local address.
  Echo secure(io.io(), &cert_dir);
  OneEcho tcp_echo(io.io());
  using local = asio::local::stream_protocol;
  // The prefix marks this backend's answers: hi comes back as unix:hi, which a plain echo could
  // not produce.
  OneEchoOn<local> unix_echo(io.io(), local::endpoint((dir / "svc.sock").string()), "unix:");
  rd::RelayDouble relay(io.io().get_executor(), {.token = "t0k", .mux = true});
  ASSERT_TRUE(relay.Start());

  struct Case {
    std::string name;
    std::string plugin;  // the [proxies.plugin] keys
    std::function<std::string(const std::string& addr)> fetch;
    std::string want;  // found in what fetch gives
  };
  auto curl_body = [](std::string url, std::vector<std::string> extra = {}) {
    return [url, extra](const std::string& addr) {
      auto u = url;
      auto e = extra;
      for (auto* s : {&u}) if (auto at = s->find("PUB"); at != std::string::npos) s->replace(at, 3, addr);
      for (auto& s : e) if (auto at = s.find("PUB"); at != std::string::npos) s.replace(at, 3, addr);
      auto r = Curl("GET", u, e);
      // Curl's error output is added so that a failed fetch explains itself in the test's message.
      return r.body + r.err;
    };
  };
  std::vector<Case> cases = {
      {"httpproxy", "type = \"http_proxy\"", curl_body(origin.Url("/via-proxy"), {"-x", "http://PUB"}),
       "origin saw /via-proxy"},
      {"socks", "type = \"socks5\"", curl_body(origin.Url("/via-socks"), {"--socks5-hostname", "PUB"}),
       "origin saw /via-socks"},
      {"h2h", "type = \"http2http\"\nlocalAddr = \"" + plain.Addr() + "\"", curl_body("http://PUB/h2h"), "path: /h2h"},
      {"h2hs", "type = \"http2https\"\nlocalAddr = \"" + secure.Addr() + "\"", curl_body("http://PUB/h2hs"),
       "path: /h2hs"},
      {"hs2h", "type = \"https2http\"\nlocalAddr = \"" + plain.Addr() + "\"", curl_body("https://PUB/hs2h"),
       "path: /hs2h"},
      {"hs2hs", "type = \"https2https\"\nlocalAddr = \"" + secure.Addr() + "\"", curl_body("https://PUB/hs2hs"),
       "path: /hs2hs"},
      {"files", "type = \"static_file\"\nlocalPath = \"" + dir.path().string() + "\"\nstripPrefix = \"s\"",
       curl_body("http://PUB/s/a.txt"), "static bytes"},
      {"tlsraw", "type = \"tls2raw\"\nlocalAddr = \"" + tcp_echo.Addr() + "\"",
       [](const std::string& addr) {
         // The option -ign_eof keeps openssl connected after its input ends, so the echo can still
         // come back. TLS ends at the plugin, and the backend sees plain bytes.
         return tv::testkit::Run({"openssl", "s_client", "-connect", addr, "-quiet", "-ign_eof"}, "raw bytes\n").out;
       },
       "raw bytes"},
      {"uds", "type = \"unix_domain_socket\"\nunixPath = \"" + (dir / "svc.sock").string() + "\"",
       [](const std::string& addr) {
         auto colon = addr.rfind(':');
         return Exchange(std::stoi(addr.substr(colon + 1)), "hi");
       },
       "unix:hi"},
  };
  std::string text = "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay.Port()) +
                     "\nuser = \"p1\"\nauth.token = \"t0k\"\nloginFailExit = false\ntransport.tls.enable = false\n";
  // Gives each mapping its own remote port, 6000 to 6008 for the nine rows.
  int remote = 6000;
  for (auto& c : cases) {
    // In TOML, [proxies.plugin] belongs to the latest [[proxies]] entry, so the plugin's keys must
    // come last in each block.
    text += "[[proxies]]\nname = \"" + c.name + "\"\ntype = \"tcp\"\nremotePort = " + std::to_string(remote++) +
            "\n[proxies.plugin]\n" + c.plugin + "\n";
  }
  auto loaded = config::LoadClientConfigFromText(text);
  ASSERT_TRUE(loaded) << loaded.error().What();
  auto found = config::v1::validation::ValidateAllClientConfig(&loaded->common, loaded->proxies, loaded->visitors);
  ASSERT_FALSE(found.error) << found.error->What();
  client::ServiceOptions o;
  o.Common = loaded->common;
  o.ProxyCfgs = loaded->proxies;
  auto svc = client::Service::NewService(io.io(), std::move(o));
  ASSERT_TRUE(svc);
  asio::co_spawn(io.io(), (*svc)->Run(), asio::detached);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blocks the test thread until the port is known, which works because the service and the
    // double run on other threads. The name carries the configured user as its prefix, as in
    // p1.socks.
    auto port = asio::co_spawn(io.io(), relay.PublicPort("p1." + c.name), asio::use_future).get();
    auto got = c.fetch("127.0.0.1:" + std::to_string(port));
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
  // Waiting for the posted work keeps the captured locals alive until both calls have run.
  asio::post(io.io(), asio::use_future([&] {
    (*svc)->GracefulClose(0ms);
    relay.Stop();
  })).get();
}

}  // namespace
