// The local admin web server against curl.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/canonical_host.h"
#include "tarnvale-admin-api/common/zel/pkg/util/http/server.h"

namespace zhttp = tadmin::common::zel::pkg::util::http;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace asio = boost::asio;
using tv::testkit::Curl;

namespace {

// Adds one open route and one behind the authentication, so a test can tell a refused login from a
// server that does not answer. It must be called before Run.
void AddRoutes(zhttp::Server& s) {
  auto h = s.Helper();
  h.router->Handle("GET", "/healthz", [](tv::http::Context& c) -> asio::awaitable<void> {
    c.res.body = "ok";
    co_return;
  });
  auto api = h.router->NewGroup("/api");
  api.Use(h.auth_middleware);
  api.Handle("GET", "/status", [](tv::http::Context& c) -> asio::awaitable<void> {
    c.res.body = "status";
    co_return;
  });
}

// Makes, fills and runs a server on the loop, or gives null after recording the failure, hence the
// ASSERT_TRUE at the callers. With port 0 in cfg the system picks a free one. An exit error
// reported later fails the test.
std::unique_ptr<zhttp::Server> Start(tv::testkit::IoThread& loop, const v1::WebServerConfig& cfg) {
  auto s = zhttp::Server::New(loop.io(), cfg);
  EXPECT_TRUE(s) << s.error().What();
  if (!s) return nullptr;
  AddRoutes(**s);
  (*s)->Run([](std::string e) { ADD_FAILURE() << "admin server exit with error: " << e; });
  return std::move(*s);
}

// The port comes from the listener, not from the settings, where it may be 0; an IPv6 host must
// already carry its brackets.
std::string Url(const zhttp::Server& s, const std::string& scheme, const std::string& host, const std::string& path) {
  return scheme + "://" + host + ":" + std::to_string(s.Port()) + path;
}

TEST(ListenAddress, Table) {
  EXPECT_EQ(zhttp::ListenAddress("127.0.0.1", 7400), "127.0.0.1:7400");
  EXPECT_EQ(zhttp::ListenAddress("::1", 7400), "[::1]:7400");
  EXPECT_EQ(zhttp::ListenAddress("", 7400), ":7400");
}

TEST(CanonicalHost, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
  };
  // Covers the ways the colons can be read: one colon is a port, several are a bare IPv6 address
  // unless the text starts with a bracket and has "]:". "[a]b:1" has one colon, so it is split and
  // fails on the 'b' after the bracket.
  const Case cases[] = {
      {"Example.COM:8443", "example.com"},
      {"example.com.", "example.com"},
      {"Example.com.:443", "example.com"},
      {"[::1]:8443", "::1"},
      {"fe80::1", "fe80::1"},
      {"[FE80::1]", "[fe80::1]"},
      {"host", "host"},
      {"[::1:443", "[::1:443"},  // no "]:", so no port to split off
      {"[a]b:1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = zhttp::CanonicalHost(c.in);
    if (!c.want) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // With one colon the text is split into "a]" and "1"; the stray bracket is then refused, and the
  // message quotes the whole address.
  auto bad = zhttp::CanonicalHost("a]:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "address a]:1: unexpected ']' in address");
}

TEST(Server, BasicAuthentication) {
  struct Case {
    const char* user;
    const char* password;
    const char* creds;  // curl -u; nullptr: none
    int want;
  };
  // An empty password still asks for a login when a user is set; authentication is off when both
  // are empty. The near misses differ by case, user name or one extra character.
  const Case cases[] = {
      {"admin", "secret", nullptr, 401},    {"admin", "secret", "admin:secret", 200},
      {"admin", "secret", "admin:secreT", 401}, {"admin", "secret", "root:secret", 401},
      {"admin", "secret", "admin:secret2", 401}, {"admin", "", nullptr, 401},
      {"admin", "", "admin:", 200},           {"", "", nullptr, 200},
  };
  // Declared before the servers, so it outlives each of them.
  tv::testkit::IoThread loop;
  for (const auto& c : cases) {
    v1::WebServerConfig cfg;
    cfg.Addr = "127.0.0.1";
    cfg.User = c.user;
    cfg.Password = c.password;
    auto s = Start(loop, cfg);
    ASSERT_TRUE(s);
    std::vector<std::string> extra;
    if (c.creds) extra = {"-u", c.creds};
    auto r = Curl("GET", Url(*s, "http", "127.0.0.1", "/api/status"), extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.status, c.want) << c.user << "/" << c.password << " with " << (c.creds ? c.creds : "none");
    if (c.want == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"Restricted\"");
      EXPECT_EQ(r.body, "Unauthorized\n");
    } else {
      EXPECT_EQ(r.body, "status");
    }
    // Routes registered without the middleware stay open.
    EXPECT_EQ(Curl("GET", Url(*s, "http", "127.0.0.1", "/healthz")).status, 200);
  }
}

TEST(Server, ProfilingPagesSitBehindTheAuthentication) {
  tv::testkit::IoThread loop;
  v1::WebServerConfig cfg;
  cfg.Addr = "127.0.0.1";
  cfg.User = "admin";
  cfg.Password = "pw";
  cfg.PprofEnable = true;
  auto s = Start(loop, cfg);
  ASSERT_TRUE(s);
  // The bare path goes to the prefix route and cmdline to a route of its own. Without the login
  // the answer is 401, so the 501 shows that the handler was reached.
  EXPECT_EQ(Curl("GET", Url(*s, "http", "127.0.0.1", "/debug/pprof/")).status, 401);
  EXPECT_EQ(Curl("GET", Url(*s, "http", "127.0.0.1", "/debug/pprof/"), {"-u", "admin:pw"}).status, 501);
  EXPECT_EQ(Curl("GET", Url(*s, "http", "127.0.0.1", "/debug/pprof/cmdline"), {"-u", "admin:pw"}).status, 501);
}

TEST(Server, TlsWithTheConfiguredCertificate) {
  tv::testkit::TempDir tmp;
  ASSERT_TRUE(tv::testkit::MakeCert(tmp.path(), "admin", "localhost"));
  tv::testkit::IoThread loop;
  v1::WebServerConfig cfg;
  cfg.Addr = "127.0.0.1";
  cfg.TLS = v1::TLSConfig{(tmp / "admin.pem").string(), (tmp / "admin.key").string(), "", ""};
  auto s = Start(loop, cfg);
  ASSERT_TRUE(s);
  auto r = Curl("GET", Url(*s, "https", "127.0.0.1", "/healthz"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.body, "ok");
  // Plain HTTP is not spoken on a TLS listener.
  EXPECT_NE(Curl("GET", Url(*s, "http", "127.0.0.1", "/healthz")).status, 200);

  // The certificate still loads, so the error must name the key file. New fails before it listens,
  // and the first server goes on running.
  cfg.TLS->KeyFile = (tmp / "missing.key").string();
  auto bad = zhttp::Server::New(loop.io(), cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "open " + cfg.TLS->KeyFile + ": No such file or directory");
}

TEST(Server, ListensOnIPv6Loopback) {
  tv::testkit::IoThread loop;
  v1::WebServerConfig cfg;
  cfg.Addr = "::1";
  auto s = zhttp::Server::New(loop.io(), cfg);
  // A machine without IPv6 cannot bind ::1, which is no failure of the server.
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.error().What();
  // Addr repeats the settings, port 0 included; the port actually bound comes from Port.
  EXPECT_EQ((*s)->Addr(), "[::1]:0");
  AddRoutes(**s);
  (*s)->Run([](std::string) {});
  auto r = Curl("GET", Url(**s, "http", "[::1]", "/healthz"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.body, "ok");
}

TEST(Server, CloseReleasesThePort) {
  tv::testkit::IoThread loop;
  v1::WebServerConfig cfg;
  cfg.Addr = "127.0.0.1";
  auto first = Start(loop, cfg);
  ASSERT_TRUE(first);
  // Read before Close, after which Port gives 0.
  cfg.Port = first->Port();
  auto busy = zhttp::Server::New(loop.io(), cfg);
  EXPECT_FALSE(busy);
  first->Close();
  // The listener closes on the server's own thread; the port is free soon after.
  tadmin::common::zel::pkg::util::errors::Result<std::unique_ptr<zhttp::Server>> again = tadmin::common::zel::pkg::util::errors::Fail("not tried");
  // Up to 100 tries 20 ms apart give the old listener about two seconds to let go.
  for (int i = 0; i < 100 && !again; ++i) {
    again = zhttp::Server::New(loop.io(), cfg);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(again) << again.error().What();
  AddRoutes(**again);
  (*again)->Run([](std::string) {});
  EXPECT_EQ(Curl("GET", Url(**again, "http", "127.0.0.1", "/healthz")).body, "ok");
}

}  // namespace
