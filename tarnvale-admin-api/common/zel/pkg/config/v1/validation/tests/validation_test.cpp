/*
 * Pins the exact texts, the order and the grouping of the findings for client configs. Most of the
 * work is table-driven: a JSON document is decoded and completed by Load, handed to
 * ValidateAllClientConfig, and the joined warning and error texts are compared as whole strings.
 * Common settings are varied by changing a good config in place, while proxies and visitors are
 * varied through their JSON. Kinds that no check knows cannot come from a document, so they are
 * built by hand and given to the single-record validators.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace tadmin::common::zel::pkg::config::v1::validation {
namespace {

namespace fs = std::filesystem;

// Holds the parts in the shape ValidateAllClientConfig takes them. The shared pointers keep the
// records alive after the ClientConfig they were read into is gone.
struct Loaded {
  ClientCommonConfig common;
  std::vector<std::shared_ptr<ProxyConfigurer>> proxies;
  std::vector<std::shared_ptr<VisitorConfigurer>> visitors;
};

// Decodes and completes a document the way the loader does.
Loaded Load(const std::string& doc) {
  ClientConfig cfg;
  // EXPECT is used since ASSERT needs a function returning void; after a decoding failure the
  // helper therefore goes on with what it has. The message part is evaluated on failure alone, so
  // error() is not touched after a success.
  auto r = jsonx::Unmarshal(doc, cfg);
  EXPECT_TRUE(r.has_value()) << r.error().What();
  Loaded out;
  // The common part is completed before it is copied, because the proxies below take the user from
  // that copy and the visitors take the whole of it.
  cfg.Complete();
  out.common = cfg.Common;
  for (auto& p : cfg.Proxies) {
    // Completing puts the user in front of the name: with user "p1", proxy "web" becomes "p1.web",
    // and that is the name the error texts show.
    p.Config->Complete(out.common.User);
    out.proxies.push_back(p.Config);
  }
  for (auto& v : cfg.Visitors) {
    v.Config->Complete(out.common);
    out.visitors.push_back(v.Config);
  }
  return out;
}

// An absent finding becomes an empty string, so "" in a case table means that no warning or no
// error is expected.
std::string WarningText(const Findings& f) { return f.warning ? f.warning->What() : ""; }
std::string ErrorText(const Findings& f) { return f.error ? f.error->What() : ""; }

// The good config that the common cases start from. Its proxy has to pass every proxy check,
// otherwise a case that expects no common error would show the proxy's error instead.
const std::string kAdminDoc =
    R"({"serverAddr":"relay.example.net","serverPort":7000,"user":"P01","metadatas":{"token":"t"},
        "proxies":[{"name":"ssh","type":"tcp","localIP":"127.0.0.1","localPort":22,"remotePort":6022,
                    "transport":{"bandwidthLimit":"512KB"}}]})";

// The change is applied to a good config, and both texts are compared in full, so a case must list
// all the messages its change causes.
struct CommonCase {
  std::string name;
  std::function<void(ClientCommonConfig&)> change;
  std::string warning;
  std::string error;
};

TEST(ValidateClientCommonConfig, EveryRule) {
  // The include case needs a directory that is sure to exist; the temporary directory serves as
  // one on whatever machine runs the test.
  const std::string tmp = fs::temp_directory_path().string();
  const std::vector<CommonCase> cases = {
      {"admin document", [](auto&) {}, "", ""},
      {"method and level", [](auto& c) {
         // Two independent faults show that checking goes on after the first, with the messages
         // joined by a newline.
         c.Auth.Method = "jwt";
         c.Log.Level = "verbose";
       },
       "",
       "invalid auth method, optional values are [token oidc]\n"
       "invalid log level, optional values are [trace debug info warn error]"},
      {"oidc method", [](auto& c) { c.Auth.Method = "oidc"; }, "", ""},
      {"scopes: one error however many are wrong",
       [](auto& c) { c.Auth.AdditionalScopes = {"HeartBeats", "Pings", "heartbeats"}; }, "",
       "invalid auth additional scopes, optional values are [HeartBeats NewWorkConns]"},
      {"level is case-sensitive", [](auto& c) { c.Log.Level = "INFO"; }, "",
       "invalid log level, optional values are [trace debug info warn error]"},
      {"web TLS without certificate, bad port not reported", [](auto& c) {
         // Three faults, one message: the certificate is left empty by the initializer and is
         // tested first, so neither the key nor port 70000 is reached.
         c.WebServer.TLS = TLSConfig{.KeyFile = "k"};
         c.WebServer.Port = 70000;
       },
       "", "tls.certFile must be specified when tls is enabled"},
      {"web TLS without key", [](auto& c) { c.WebServer.TLS = TLSConfig{.CertFile = "c"}; }, "",
       "tls.keyFile must be specified when tls is enabled"},
      {"web port too high", [](auto& c) { c.WebServer.Port = 70000; }, "",
       "webServer.port: port number 70000 must be in the range 0..65535"},
      {"web port negative", [](auto& c) { c.WebServer.Port = -1; }, "",
       "webServer.port: port number -1 must be in the range 0..65535"},
      {"heartbeat timeout below interval", [](auto& c) {
         // Both values are positive and 10 is less than 30, the one combination that fails.
         c.Transport.HeartbeatInterval = 30;
         c.Transport.HeartbeatTimeout = 10;
       },
       "", "invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat interval"},
      {"heartbeat timeout off", [](auto& c) {
         // A timeout of -1 counts as switched off, so it is not compared with 30 although it is
         // smaller.
         c.Transport.HeartbeatInterval = 30;
         c.Transport.HeartbeatTimeout = -1;
       },
       "", ""},
      {"heartbeat timeout above interval", [](auto& c) {
         c.Transport.HeartbeatInterval = 30;
         c.Transport.HeartbeatTimeout = 90;
       },
       "", ""},
      {"TLS off with files: warnings only", [](auto& c) {
         // The key file stays empty, so two of the three possible warnings appear, in the order
         // certificate, key, CA.
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.Files.CertFile = "c";
         c.Transport.TLS.Files.TrustedCaFile = "ca";
       },
       "transport.tls.certFile is invalid when transport.tls.enable is false\n"
       "transport.tls.trustedCaFile is invalid when transport.tls.enable is false",
       ""},
      {"TLS on with files: no warning", [](auto& c) { c.Transport.TLS.Files.KeyFile = "k"; }, "", ""},
      {"warning kept next to errors", [](auto& c) {
         // The bad protocol must not push out the warning: the two travel in separate fields of
         // Findings.
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.Files.KeyFile = "k";
         c.Transport.Protocol = "udp";
       },
       "transport.tls.keyFile is invalid when transport.tls.enable is false",
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]"},
      {"includes", [tmp](auto& c) {
         // The three patterns take three paths: an existing absolute directory, no separator at
         // all, which means the working directory, and a directory that is absent. The error names
         // the whole pattern, not just its directory.
         c.IncludeConfigFiles = {tmp + "/*.toml", "*.toml", tmp + "/no-such-dir-for-tests/*.toml"};
       },
       "", "include: directory of " + tmp + "/no-such-dir-for-tests/*.toml not exist"},
      {"errors in the order of the checks", [](auto& c) {
         // The fields are set in the reverse of the order in which they are reported, which makes
         // plain that the order comes from the validator. Port 65536 is the first value past the
         // range, and timeout 1 is just below interval 2.
         c.IncludeConfigFiles = {"/no-such-dir-for-tests/a.toml"};
         c.Transport.Protocol = "";
         c.Transport.HeartbeatInterval = 2;
         c.Transport.HeartbeatTimeout = 1;
         c.WebServer.Port = 65536;
         c.Log.Level = "";
         c.Auth.AdditionalScopes = {"x"};
         c.Auth.Method = "";
       },
       "",
       "invalid auth method, optional values are [token oidc]\n"
       "invalid auth additional scopes, optional values are [HeartBeats NewWorkConns]\n"
       "invalid log level, optional values are [trace debug info warn error]\n"
       "webServer.port: port number 65536 must be in the range 0..65535\n"
       "invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat interval\n"
       "invalid transport.protocol, optional values are [tcp kcp quic websocket wss]\n"
       "include: directory of /no-such-dir-for-tests/a.toml not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading afresh for each case keeps one case's changes out of the next.
    Loaded l = Load(kAdminDoc);
    // The change comes after completion, so an emptied method, level or protocol reaches the
    // validator as "" instead of being filled with a default.
    c.change(l.common);
    auto f = ValidateAllClientConfig(&l.common, l.proxies, l.visitors);
    EXPECT_EQ(WarningText(f), c.warning);
    EXPECT_EQ(ErrorText(f), c.error);
    // The direct call must agree with the full one. With common errors this shows that they pass
    // through without a prefix; without them, that the good proxy adds nothing.
    auto direct = ValidateClientCommonConfig(l.common);
    EXPECT_EQ(WarningText(direct), c.warning);
    EXPECT_EQ(ErrorText(direct), c.error);
  }
}

// The expected error includes the "proxy <name>: " or "visitor <name>: " prefix, which the full
// validation adds around the text of the single-record check.
struct EntryCase {
  std::string name;
  std::string entry;  // one proxy or visitor
  std::string error;
};

void RunEntries(const std::string& list, const std::vector<EntryCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry is pasted between the brackets, so a case can hold several records joined by
    // commas. The document sets no user, so names appear without a prefix.
    Loaded l = Load("{\"" + list + "\":[" + c.entry + "]}");
    // Null stands for the common config here, which limits the findings to the entries themselves.
    auto f = ValidateAllClientConfig(nullptr, l.proxies, l.visitors);
    EXPECT_EQ(ErrorText(f), c.error);
    EXPECT_FALSE(f.warning.has_value());
  }
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(ValidateProxyConfigurerForClient, EveryRule) {
  // The longest name part allowed. The sorted-order case appends "b" to it, giving 64 characters
  // and the length error.
  const std::string name63 = Repeat('a', 63);
  // Where a limit matters, the cases sit right at it. One annotation key byte plus 262144 value
  // bytes make 262145, one over the limit. The 254-character prefix gives a length message alone,
  // as a label has no limit of its own. "Example.COM/x_y.z" passes because the key is lower-cased
  // before the test. In the sorted case the keys come by byte value: "/y", "a_b/-c", the long
  // "aaa...b", then "x/", since '/' precedes letters and '_' precedes 'a'. The "first problem
  // only" record has three faults, and the annotation is checked first.
  const std::vector<EntryCase> cases = {
      {"plain tcp", R"({"name":"web","type":"tcp","localPort":80,"remotePort":6000})", ""},
      {"no name", R"({"type":"tcp"})", "proxy : name should not be empty"},
      {"annotation key tested lower-cased",
       R"({"name":"web","type":"tcp","annotations":{"app/Version":"1","Example.COM/x_y.z":"2"}})", ""},
      {"annotation key with two slashes", R"({"name":"web","type":"tcp","annotations":{"a/b/c":"1"}})",
       "proxy web: annotation key a/b/c is invalid: a qualified name must consist of letters, digits, '-', '_' or "
       "'.', and must start and end with a letter or digit (e.g. 'MyName', 'my.name' or '123-abc'), with an "
       "optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"},
      {"annotation keys reported in sorted order, every condition",
       R"({"name":"web","type":"tcp","annotations":{"x/":"1","/y":"2","a_b/-c":"3",")" + name63 + R"(b":"4"}})",
       "proxy web: annotation key /y is invalid: prefix part must be non-empty\n"
       "annotation key a_b/-c is invalid: prefix part must be a lower-case DNS subdomain: labels of lower-case "
       "letters, digits and '-', each starting and ending with a letter or digit, joined by '.' (e.g. "
       "'example.com')\n"
       "annotation key a_b/-c is invalid: name part must consist of letters, digits, '-', '_' or '.', and must "
       "start and end with a letter or digit (e.g. 'MyName', 'my.name' or '123-abc')\n"
       "annotation key " + name63 + "b is invalid: name part must be no more than 63 characters\n"
       "annotation key x/ is invalid: name part must be non-empty"},
      {"annotation name of 63 characters", R"({"name":"web","type":"tcp","annotations":{")" + name63 + R"(":"1"}})", ""},
      {"annotation prefix of 254 characters",
       R"({"name":"web","type":"tcp","annotations":{")" + Repeat('a', 254) + R"(/n":"1"}})",
       "proxy web: annotation key " + Repeat('a', 254) + "/n is invalid: prefix part must be no more than 253 "
       "characters"},
      {"annotations over 256 KiB",
       R"({"name":"web","type":"tcp","annotations":{"k":")" + Repeat('v', 262144) + R"("}})",
       "proxy web: annotations size 262145 is larger than limit 262144"},
      {"proxy protocol version", R"({"name":"web","type":"tcp","transport":{"proxyProtocolVersion":"v3"}})",
       "proxy web: not support proxy protocol version: v3"},
      {"bandwidth limit mode", R"({"name":"web","type":"tcp","transport":{"bandwidthLimitMode":"both"}})",
       "proxy web: bandwidth limit mode should be client or server"},
      {"local port too high", R"({"name":"web","type":"tcp","localPort":70000})",
       "proxy web: localPort: localPort: port number 70000 must be in the range 0..65535"},
      {"local port negative", R"({"name":"web","type":"udp","localPort":-1})",
       "proxy web: localPort: localPort: port number -1 must be in the range 0..65535"},
      {"local port ignored with a plugin",
       R"({"name":"web","type":"tcp","localPort":70000,"plugin":{"type":"socks5"}})", ""},
      {"health check type", R"({"name":"web","type":"tcp","healthCheck":{"type":"udp"}})",
       "proxy web: not support health check type: udp"},
      {"http health check without path", R"({"name":"web","type":"tcp","healthCheck":{"type":"http"}})",
       "proxy web: health check path should not be empty"},
      {"http health check with path", R"({"name":"web","type":"tcp","healthCheck":{"type":"http","path":"/"}})", ""},
      {"http2https without localAddr", R"({"name":"web","type":"tcp","plugin":{"type":"http2https"}})",
       "proxy web: plugin http2https: localAddr is required"},
      {"https2http without localAddr", R"({"name":"web","type":"https","subdomain":"w","plugin":{"type":"https2http"}})",
       "proxy web: plugin https2http: localAddr is required"},
      {"https2https without localAddr", R"({"name":"web","type":"tcp","plugin":{"type":"https2https"}})",
       "proxy web: plugin https2https: localAddr is required"},
      {"tls2raw without localAddr", R"({"name":"web","type":"tcp","plugin":{"type":"tls2raw"}})",
       "proxy web: plugin tls2raw: localAddr is required"},
      {"static_file without localPath", R"({"name":"web","type":"tcp","plugin":{"type":"static_file"}})",
       "proxy web: plugin static_file: localPath is required"},
      {"unix_domain_socket without unixPath", R"({"name":"web","type":"tcp","plugin":{"type":"unix_domain_socket"}})",
       "proxy web: plugin unix_domain_socket: unixPath is required"},
      {"plugins without checks",
       R"({"name":"a","type":"tcp","plugin":{"type":"http2http"}},{"name":"b","type":"tcp","plugin":{"type":"http_proxy"}})",
       ""},
      {"http without domains", R"({"name":"web","type":"http"})",
       "proxy web: subdomain and custom domains should not be both empty"},
      {"https without domains", R"({"name":"web","type":"https"})",
       "proxy web: subdomain and custom domains should not be both empty"},
      {"tcpmux without domains", R"({"name":"web","type":"tcpmux","multiplexer":"httpconnect"})",
       "proxy web: subdomain and custom domains should not be both empty"},
      {"tcpmux multiplexer", R"({"name":"web","type":"tcpmux","customDomains":["a.example"],"multiplexer":"raw"})",
       "proxy web: not support multiplexer: raw"},
      {"http with a custom domain", R"({"name":"web","type":"http","customDomains":["a.example"]})", ""},
      {"secret kinds need nothing more",
       R"({"name":"a","type":"stcp"},{"name":"b","type":"xtcp"},{"name":"c","type":"sudp"})", ""},
      {"first problem only",
       R"({"name":"web","type":"http","annotations":{"a/b/c":"1"},"transport":{"bandwidthLimitMode":"x"}})",
       "proxy web: annotation key a/b/c is invalid: a qualified name must consist of letters, digits, '-', '_' or "
       "'.', and must start and end with a letter or digit (e.g. 'MyName', 'my.name' or '123-abc'), with an "
       "optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"},
      {"first failing proxy", R"({"name":"ok","type":"tcp"},{"name":"b1","type":"http"},{"name":"b2","type":"https"})",
       "proxy b1: subdomain and custom domains should not be both empty"},
      // The body {"proxy_name":"web","proxy_type":"tcp","metas":{"m":"..."}} is 56 bytes plus the value.
      {"announcement exactly at the frame limit",
       R"({"name":"web","type":"tcp","metadatas":{"m":")" + Repeat('v', 10184) + R"("}})", ""},
      {"announcement over the frame limit",
       R"({"name":"web","type":"tcp","metadatas":{"m":")" + Repeat('v', 10185) + R"("}})",
       "proxy web: NewProxy message size 10241 is larger than limit 10240"},
  };
  RunEntries("proxies", cases);
}

TEST(ValidateVisitorConfigurer, EveryRule) {
  // Name, server name and bind port are required of the visitors. A port left out is refused,
  // while -1 is accepted. For xtcp, a protocol that is given as "udp" fails, and leaving it out
  // passes.
  const std::vector<EntryCase> cases = {
      {"stcp", R"({"name":"v","type":"stcp","serverName":"db","bindPort":9000})", ""},
      {"no name", R"({"type":"stcp","serverName":"db","bindPort":9000})", "visitor : name is required"},
      {"no server name", R"({"name":"v","type":"sudp","bindPort":9000})", "visitor v: server name is required"},
      {"no bind port", R"({"name":"v","type":"stcp","serverName":"db"})", "visitor v: bind port is required"},
      {"negative bind port passes", R"({"name":"v","type":"stcp","serverName":"db","bindPort":-1})", ""},
      {"xtcp protocol", R"({"name":"v","type":"xtcp","serverName":"db","bindPort":1,"protocol":"udp"})",
       "visitor v: protocol should be kcp or quic"},
      {"xtcp kcp", R"({"name":"v","type":"xtcp","serverName":"db","bindPort":1,"protocol":"kcp"})", ""},
      {"xtcp default protocol", R"({"name":"v","type":"xtcp","serverName":"db","bindPort":1})", ""},
  };
  RunEntries("visitors", cases);
}

// A kind that no check knows.
struct OddProxy final : ProxyKind<OddProxy> {
  static constexpr std::string_view kJsonName = "OddProxy";
  // Overriding both message methods makes the type concrete. Validation does not get as far as
  // this one, since the kind check refuses the record before its message size is measured.
  void MarshalToMsg(msg::NewProxy& m) const override { ProxyBaseConfig::MarshalToMsg(m); }
  void UnmarshalFromMsg(const msg::NewProxy& m) override { ProxyBaseConfig::UnmarshalFromMsg(m); }
  bool operator==(const OddProxy&) const = default;
};

// Adds no fields of its own, so what the validator sees is the common visitor part plus a dynamic
// type it does not recognise.
struct OddVisitor final : VisitorKind<OddVisitor> {
  static constexpr std::string_view kJsonName = "OddVisitor";
  bool operator==(const OddVisitor&) const = default;
};

TEST(ValidateAllClientConfig, UnknownKindsFail) {
  OddProxy p;
  p.Name = "odd";
  // This record has not gone through Complete, so the mode is set by hand. Left empty, it would
  // fail with the bandwidth message before the kind is looked at.
  p.Transport.BandwidthLimitMode = "client";
  auto r = ValidateProxyConfigurerForClient(p);
  // ASSERT stops the test if validation passed, as there would then be no error to read on the
  // next line.
  ASSERT_FALSE(r.has_value());
  // The text has no "proxy odd: " in front because the single-record validator is called directly.
  EXPECT_EQ(r.error().What(), "unknown proxy config type");

  OddVisitor v;
  // Name, server name and a non-zero port get the record past the common visitor checks, so that
  // the unknown kind is what fails.
  v.Name = "odd";
  v.ServerName = "s";
  v.BindPort = 1;
  auto rv = ValidateVisitorConfigurer(v);
  ASSERT_FALSE(rv.has_value());
  EXPECT_EQ(rv.error().What(), "unknown visitor config type");
}

TEST(ValidateAllClientConfig, OrderOfTheParts) {
  // Carries a whole document, as these cases mix common settings, proxies and visitors and need
  // the user to be applied on loading.
  struct Case {
    std::string name;
    std::string doc;
    std::string warning;
    std::string error;
  };
  // Common errors come first, then proxies, then visitors, and an error in one part hides those of
  // the later parts. In the first case the bad method hides a nameless proxy and a nameless
  // visitor. A warning is kept whichever part fails. Repeated names are compared after completion,
  // hence "p1.a" in the message, and the second record is refused even though its port differs.
  const std::vector<Case> cases = {
      {"common errors hide bad proxies and visitors",
       R"({"auth":{"method":"jwt"},"proxies":[{"type":"tcp"}],"visitors":[{"type":"stcp"}]})", "",
       "invalid auth method, optional values are [token oidc]"},
      {"proxies before visitors", R"({"proxies":[{"type":"tcp"}],"visitors":[{"type":"stcp"}]})", "",
       "proxy : name should not be empty"},
      {"names carry the user prefix",
       R"({"user":"p1","proxies":[{"name":"web","type":"http"}]})", "",
       "proxy p1.web: subdomain and custom domains should not be both empty"},
      {"warning survives a proxy error",
       R"({"transport":{"tls":{"enable":false,"certFile":"c"}},"visitors":[{"name":"v","type":"stcp"}]})",
       "transport.tls.certFile is invalid when transport.tls.enable is false",
       "visitor v: server name is required"},
      {"a proxy name twice",
       R"({"user":"p1","proxies":[{"name":"a","type":"tcp","localPort":1},{"name":"a","type":"tcp","localPort":2}]})",
       "", "proxy p1.a: the name is used by an earlier proxy"},
      {"a visitor name twice",
       R"({"visitors":[{"name":"v","type":"stcp","serverName":"s","bindPort":1},)"
       R"({"name":"v","type":"stcp","serverName":"s","bindPort":2}]})",
       "", "visitor v: the name is used by an earlier visitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(c.doc);
    // Unlike RunEntries, this passes the common config too, so its errors can take precedence over
    // those of the records.
    auto f = ValidateAllClientConfig(&l.common, l.proxies, l.visitors);
    EXPECT_EQ(WarningText(f), c.warning);
    EXPECT_EQ(ErrorText(f), c.error);
  }
}

}  // namespace
}  // namespace tadmin::common::zel::pkg::config::v1::validation
