// Which requests the shared transport sends through an upstream proxy.
#include <gtest/gtest.h>

#include "tarnvale-admin-api/common/zel/pkg/util/http/transport.h"

namespace {

namespace zhttp = tadmin::common::zel::pkg::util::http;

// Runs each target through ParseTarget and ProxyFor under its own settings and compares the
// outcome as one text. The settings are plain values, so the test does not depend on the
// environment it runs in. The rows go from no proxy, through the choice by scheme and the built-in
// local exceptions, to NO_PROXY and a proxy address that is refused.
TEST(ProxyFor, EnvironmentRules) {
  struct Case {
    const char* name;
    zhttp::ProxySettings env;
    std::string target;  // "http://host:port" or "https://host:port"
    std::string want;    // "host:port authorization", "" for none, "error" for a failure
  } cases[] = {
      {"nothing set", {}, "http://origin.example:80", ""},
      {"http target", {.http_proxy = "http://192.0.2.1:3128"}, "http://origin.example:80", "192.0.2.1:3128 "},
      {"bare address", {.http_proxy = "192.0.2.1:3128"}, "http://origin.example:80", "192.0.2.1:3128 "},
      {"port by scheme", {.http_proxy = "http://proxy.example"}, "http://origin.example:80", "proxy.example:80 "},
      {"https target takes HTTPS_PROXY",
       {.http_proxy = "http://192.0.2.1:3128", .https_proxy = "http://192.0.2.2:3128"},
       "https://origin.example:443", "192.0.2.2:3128 "},
      {"https target without HTTPS_PROXY", {.http_proxy = "http://192.0.2.1:3128"}, "https://origin.example:443", ""},
      {"credentials", {.http_proxy = "http://u%40x:p@192.0.2.1:3128"}, "http://origin.example:80",
       "192.0.2.1:3128 Basic dUB4OnA="},
      {"localhost never", {.http_proxy = "http://192.0.2.1:3128"}, "http://localhost:80", ""},
      {"loopback never", {.http_proxy = "http://192.0.2.1:3128"}, "http://127.0.0.5:80", ""},
      {"mapped loopback never", {.http_proxy = "http://192.0.2.1:3128"}, "http://[::ffff:127.0.0.1]:80", ""},
      {"IPv6 loopback never", {.http_proxy = "http://192.0.2.1:3128"}, "http://[::1]:80", ""},
      {"NO_PROXY star", {.http_proxy = "http://192.0.2.1:3128", .no_proxy = "*"}, "http://origin.example:80", ""},
      {"NO_PROXY name covers subdomains",
       {.http_proxy = "http://192.0.2.1:3128", .no_proxy = "other.example, Example.com"}, "http://a.example.com:80", ""},
      {"NO_PROXY name is not a suffix of another",
       {.http_proxy = "http://192.0.2.1:3128", .no_proxy = "example.com"}, "http://badexample.com:80",
       "192.0.2.1:3128 "},
      {"NO_PROXY leading dot", {.http_proxy = "http://192.0.2.1:3128", .no_proxy = ".example.com"},
       "http://example.com:80", ""},
      {"NO_PROXY with a port", {.http_proxy = "http://192.0.2.1:3128", .no_proxy = "origin.example:8080"},
       "http://origin.example:80", "192.0.2.1:3128 "},
      {"NO_PROXY CIDR", {.http_proxy = "http://192.0.2.1:3128", .no_proxy = "198.51.100.0/24"},
       "http://198.51.100.7:80", ""},
      {"NO_PROXY CIDR elsewhere", {.http_proxy = "http://192.0.2.1:3128", .no_proxy = "198.51.100.0/24"},
       "http://203.0.113.7:80", "192.0.2.1:3128 "},
      {"NO_PROXY IP", {.http_proxy = "http://192.0.2.1:3128", .no_proxy = "203.0.113.7"}, "http://203.0.113.7:80", ""},
      {"unsupported scheme", {.http_proxy = "socks5://192.0.2.1:1080"}, "http://origin.example:80", "error"},
  };
  for (const auto& c : cases) {
    const bool tls = c.target.starts_with("https://");
    auto target = zhttp::ParseTarget(std::string_view(c.target).substr(tls ? 8 : 7), tls);
    ASSERT_TRUE(target) << c.name;
    auto got = zhttp::ProxyFor(c.env, *target);
    // Three outcomes are kept apart: a failed call is "error", a successful one without a proxy is
    // empty, and a chosen proxy gives its address and authorization. Treating the first two alike
    // would hide a refused proxy address behind a direct connection.
    std::string text = !got ? "error" : !*got ? "" : (*got)->host + ":" + std::to_string((*got)->port) + " " + (*got)->authorization;
    EXPECT_EQ(text, c.want) << c.name;
  }
}

}  // namespace
