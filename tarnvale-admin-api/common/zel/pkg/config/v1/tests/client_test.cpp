/*
 * Checks how client settings come out of JSON once defaults are filled in, and what decoding
 * errors say. In the main table a document goes through jsonx::Unmarshal and then Complete, and
 * the result is compared with CompletedEmpty() adjusted by that case's own expectation. The
 * process environment is shared state here, because http_proxy can supply the proxy URL, so
 * ProxyEnv pins it around each table case. The remaining tests complete sub-records on their own
 * and compare exact error texts.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace tadmin::common::zel::pkg::config::v1 {
namespace {

// Sets or clears the proxy variables for one case, and restores them.
class ProxyEnv {
 public:
  // An argument of nullopt clears the variable instead of leaving it alone, so a proxy set on the
  // developer's machine cannot leak into a case that expects none.
  ProxyEnv(std::optional<std::string> lower, std::optional<std::string> upper) {
    Save("http_proxy", lower);
    Save("HTTP_PROXY", upper);
  }
  ~ProxyEnv() {
    // A saved nullopt means the variable did not exist before. It is removed again rather than set
    // to an empty string, which getenv would report as present.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Records the old value before changing the variable; in the opposite order the destructor would
  // restore the test's own value.
  void Save(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The text is copied at once because the pointer from getenv may stop being valid after setenv
    // or unsetenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What an empty document completes to, spelled out field by field.
ClientCommonConfig CompletedEmpty() {
  // Fields not assigned below keep their initial values, so the comparison also catches a Complete
  // that fills in something it should leave empty.
  ClientCommonConfig c;
  c.ServerAddr = "0.0.0.0";
  c.ServerPort = 7000;
  c.LoginFailExit = true;
  c.NatHoleSTUNServer = std::string(kDefaultNatHoleStunServer);
  c.Auth.Method = "token";
  c.Log.To = "console";
  c.Log.Level = "info";
  c.Log.MaxDays = 3;
  auto& t = c.Transport;
  t.Protocol = "tcp";
  t.DialServerTimeout = 10;
  t.DialServerKeepAlive = 7200;
  t.PoolCount = 1;
  t.TCPMux = true;
  t.TCPMuxKeepaliveInterval = 30;
  // Both heartbeats are -1 here because multiplexing is on by default; with tcpMux false the table
  // expects 30 and 90 instead.
  t.HeartbeatInterval = -1;
  t.HeartbeatTimeout = -1;
  t.QUIC = {10, 30, 100000};
  t.TLS.Enable = true;
  t.TLS.DisableCustomTLSFirstByte = true;
  c.WebServer.Addr = "127.0.0.1";
  c.UDPPacketSize = 1500;
  return c;
}

// One row of the defaults table. A proxy variable left as nullopt is unset while the case runs,
// and expect edits the wanted record, so a row states just its differences from an empty document.
struct DefaultsCase {
  std::string name;
  std::string json;
  std::optional<std::string> http_proxy;
  std::optional<std::string> HTTP_PROXY;
  std::function<void(ClientCommonConfig&)> expect;  // applied to CompletedEmpty()
};

TEST(ClientCommonConfig, CompleteFillsEveryDefault) {
  const std::vector<DefaultsCase> cases = {
      {"empty document", "{}", std::nullopt, std::nullopt, [](auto&) {}},
      {"admin document",
       R"({"serverAddr":"relay.example.net","serverPort":7443,"user":"P01","metadatas":{"token":"t"}})",
       std::nullopt, std::nullopt,
       [](auto& c) {
         c.ServerAddr = "relay.example.net";
         c.ServerPort = 7443;
         c.User = "P01";
         c.Metadatas = {{"token", "t"}};
       }},
      {"keys matched without regard to case", R"({"ServerAddr":"a","SERVERPORT":1,"Transport":{"PoolCount":5}})",
       std::nullopt, std::nullopt,
       [](auto& c) {
         c.ServerAddr = "a";
         c.ServerPort = 1;
         c.Transport.PoolCount = 5;
       }},
      {"configured zero is replaced", R"({"serverPort":0,"udpPacketSize":0,"log":{"maxDays":0}})", std::nullopt,
       std::nullopt, [](auto&) {}},
      {"negative numbers are kept", R"({"udpPacketSize":-5,"transport":{"poolCount":-1,"quic":{"maxIdleTimeout":-1}}})",
       std::nullopt, std::nullopt,
       [](auto& c) {
         // Zero counts as not configured and is replaced, but a negative number is a given value.
         // So -5 survives here, while 0 in the previous case becomes 1500.
         c.UDPPacketSize = -5;
         c.Transport.PoolCount = -1;
         c.Transport.QUIC.MaxIdleTimeout = -1;
       }},
      {"explicit false switches stay false",
       R"({"loginFailExit":false,"transport":{"tls":{"enable":false,"disableCustomTLSFirstByte":false}}})",
       std::nullopt, std::nullopt,
       [](auto& c) {
         // These switches default to true, so an absent key must stay distinguishable from an
         // explicit false; otherwise Complete would turn them back on.
         c.LoginFailExit = false;
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.DisableCustomTLSFirstByte = false;
       }},
      {"no multiplexing: heartbeats 30/90", R"({"transport":{"tcpMux":false}})", std::nullopt, std::nullopt,
       [](auto& c) {
         c.Transport.TCPMux = false;
         c.Transport.HeartbeatInterval = 30;
         c.Transport.HeartbeatTimeout = 90;
       }},
      {"no multiplexing with interval 60: timeout still 90",
       R"({"transport":{"tcpMux":false,"heartbeatInterval":60}})", std::nullopt, std::nullopt,
       [](auto& c) {
         c.Transport.TCPMux = false;
         c.Transport.HeartbeatInterval = 60;
         // The timeout is a fixed default and not a multiple of the interval: interval 60 still
         // gives 90, not 180.
         c.Transport.HeartbeatTimeout = 90;
       }},
      {"multiplexing with interval 20: timeout stays -1", R"({"transport":{"heartbeatInterval":20}})", std::nullopt,
       std::nullopt, [](auto& c) { c.Transport.HeartbeatInterval = 20; }},
      {"interval -1 stays without multiplexing", R"({"transport":{"tcpMux":false,"heartbeatInterval":-1}})",
       std::nullopt, std::nullopt,
       [](auto& c) {
         c.Transport.TCPMux = false;
         // The given -1 is not zero, so it is not replaced by 30. The timeout was not given and
         // still becomes 90.
         c.Transport.HeartbeatInterval = -1;
         c.Transport.HeartbeatTimeout = 90;
       }},
      {"proxy URL from http_proxy", "{}", "http://proxy.local:3128", std::nullopt,
       [](auto& c) { c.Transport.ProxyURL = "http://proxy.local:3128"; }},
      {"HTTP_PROXY alone is not consulted", "{}", std::nullopt, "http://upper.local:3128", [](auto&) {}},
      {"configured proxy URL wins over the environment", R"({"transport":{"proxyURL":"socks5://s:1080"}})",
       "http://proxy.local:3128", std::nullopt, [](auto& c) { c.Transport.ProxyURL = "socks5://s:1080"; }},
      {"keys without defaults stay as given",
       R"({"version":"1","dnsServer":"8.8.8.8","start":["a"],"includes":["x/*.toml"],
           "auth":{"token":"k","additionalScopes":["HeartBeats"],"oidc":{"clientID":"id"}},
           "webServer":{"port":7400,"user":"u","password":"p","pprofEnable":true,"tls":{"certFile":"c"}},
           "log":{"disablePrintColor":true},"transport":{"connectServerLocalIP":"10.0.0.1","tls":{"serverName":"s"}}})",
       std::nullopt, std::nullopt,
       [](auto& c) {
         c.Version = "1";
         c.DNSServer = "8.8.8.8";
         c.Start = {"a"};
         c.IncludeConfigFiles = {"x/*.toml"};
         c.Auth.Token = "k";
         c.Auth.AdditionalScopes = {"HeartBeats"};
         c.Auth.OIDC.ClientID = "id";
         c.WebServer.Port = 7400;
         c.WebServer.User = "u";
         c.WebServer.Password = "p";
         c.WebServer.PprofEnable = true;
         c.WebServer.TLS = TLSConfig{.CertFile = "c"};
         c.Log.DisablePrintColor = true;
         c.Transport.ConnectServerLocalIP = "10.0.0.1";
         // In JSON serverName sits directly under tls, though the member lives one level deeper,
         // in Files.
         c.Transport.TLS.Files.ServerName = "s";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before Complete runs, and lasts until the end of the iteration, so the old
    // variables are back before the next case starts.
    ProxyEnv env(c.http_proxy, c.HTTP_PROXY);
    ClientConfig cfg;
    auto r = jsonx::Unmarshal(c.json, cfg);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    cfg.Complete();
    ClientCommonConfig want = CompletedEmpty();
    c.expect(want);
    EXPECT_EQ(cfg.Common, want) << jsonx::Marshal(cfg.Common) << "\n" << jsonx::Marshal(want);

    // Completing twice must change nothing. The copy is completed while env is still in scope, so
    // both passes see the same proxy variables.
    ClientCommonConfig again = cfg.Common;
    again.Complete();
    EXPECT_EQ(again, cfg.Common) << "a second Complete changed the record";
  }
}

// Completes each sub-record alone and compares it with the same part of a completed whole. A
// default that depended on the parent record would show up as a difference. Both sides run under
// the same process environment, so no ProxyEnv is used.
TEST(ClientCommonConfig, SubRecordsCompleteTheirOwnKeysOnly) {
  ClientCommonConfig whole;
  whole.Complete();
  ClientTransportConfig transport;
  transport.Complete();
  EXPECT_EQ(transport, whole.Transport);
  LogConfig log;
  log.Complete();
  EXPECT_EQ(log, whole.Log);
  WebServerConfig web;
  web.Complete();
  EXPECT_EQ(web, whole.WebServer);
  AuthClientConfig auth;
  auth.Complete();
  EXPECT_EQ(auth, whole.Auth);
}

// Type errors name the record that holds the field, followed by the key path from the document
// root: a bad tcpMux inside transport reads ClientTransportConfig.transport.tcpMux.
TEST(ClientConfig, DecodingErrorsNameTheField) {
  struct Case {
    std::string json;
    bool strict;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"serverPort":"7000"})", false, "json: cannot unmarshal string into field ClientConfig.serverPort of type int"},
      {R"({"transport":{"tcpMux":"yes"}})", false,
       "json: cannot unmarshal string into field ClientTransportConfig.transport.tcpMux of type bool"},
      {R"({"serverAddrs":"x"})", true, "json: unknown field \"serverAddrs\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ClientConfig cfg;
    auto r = jsonx::Unmarshal(c.json, cfg, {.strict = c.strict});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), c.want);
  }
  // The document refused above under strict decoding is accepted with default options, so
  // strictness alone decides about unknown keys.
  ClientConfig lax;
  EXPECT_TRUE(jsonx::Unmarshal(R"({"serverAddrs":"x"})", lax).has_value());
}

}  // namespace
}  // namespace tadmin::common::zel::pkg::config::v1
