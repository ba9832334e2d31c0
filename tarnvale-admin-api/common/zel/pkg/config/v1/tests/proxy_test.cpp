/*
 * Exercises the proxy, visitor and plugin records that are picked at run time by their type key.
 * Most cases start as JSON inside a full ClientConfig, so the union decoding, the choice of record
 * and the nested errors are tested together. The decoded record is then checked by its dynamic
 * type, by the JSON it writes back, or after Complete, MarshalToMsg or Clone. Complete has to run
 * before MarshalToMsg for the message to carry the user prefix. Expected texts are compared whole,
 * so key order and omitted keys count as well.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/proxy.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"

namespace tadmin::common::zel::pkg::config::v1 {
namespace {

// The empty records every proxy writes.
constexpr std::string_view kEmptyBase = R"("transport":{},"loadBalancer":{},"healthCheck":{})";

// Decodes one proxy object by wrapping it in a proxies list. It returns nullptr when decoding
// fails or the list does not hold exactly one entry, so callers assert on the result before using
// it. The returned shared pointer keeps the record alive after the local cfg is gone.
std::shared_ptr<ProxyConfigurer> DecodeProxy(std::string_view json, bool strict = false) {
  ClientConfig cfg;
  auto r = jsonx::Unmarshal("{\"proxies\":[" + std::string(json) + "]}", cfg, {.strict = strict});
  EXPECT_TRUE(r.has_value()) << r.error().What();
  // EXPECT_TRUE above records a failure but lets execution continue, so this return is what keeps
  // the next line from indexing a list that was never filled.
  if (!r || cfg.Proxies.size() != 1) return nullptr;
  // The type is held twice, in the union and in the record's base part, and decoding has to leave
  // both equal.
  EXPECT_EQ(cfg.Proxies[0].Type, cfg.Proxies[0].Config->GetBaseConfig().Type);
  return cfg.Proxies[0].Config;
}

// One row for the proxy kinds. kind is a reference because std::type_info cannot be copied; typeid
// results live until the program ends, so it stays valid.
struct KindCase {
  std::string json;
  const std::type_info& kind;
  std::string written;  // the record written back, `type` included
};

TEST(ProxyConfig, EachTypeDecodesIntoItsRecord) {
  // A std::string is needed because the rows join it to raw literals with +, which a string_view
  // does not offer here.
  const std::string b(kEmptyBase);
  // The written text follows the record's field order, not the input's: multiplexer comes before
  // httpUser in the tcpmux input but after it in the output. Empty fields are left out, except
  // that transport, loadBalancer and healthCheck appear as {}. The last row also shows the limit
  // being normalised, from " 512KB " with spaces to "512KB".
  const std::vector<KindCase> cases = {
      {R"({"name":"ssh","type":"tcp","localPort":22,"remotePort":6000})", typeid(TCPProxyConfig),
       R"({"name":"ssh","type":"tcp",)" + b + R"(,"localPort":22,"remotePort":6000})"},
      {R"({"Name":"dns","TYPE":"udp","LocalIP":"10.0.0.2","RemotePort":53})", typeid(UDPProxyConfig),
       R"({"name":"dns","type":"udp",)" + b + R"(,"localIP":"10.0.0.2","remotePort":53})"},
      {R"({"name":"w","type":"http","customDomains":["a.example"],"subdomain":"w","locations":["/api"],
           "httpUser":"u","httpPassword":"p","hostHeaderRewrite":"in","requestHeaders":{"set":{"X-A":"1"}},
           "responseHeaders":{"set":{"X-B":"2"}},"routeByHTTPUser":"u"})",
       typeid(HTTPProxyConfig),
       R"({"name":"w","type":"http",)" + b +
           R"(,"customDomains":["a.example"],"subdomain":"w","locations":["/api"],"httpUser":"u",)"
           R"("httpPassword":"p","hostHeaderRewrite":"in","requestHeaders":{"set":{"X-A":"1"}},)"
           R"("responseHeaders":{"set":{"X-B":"2"}},"routeByHTTPUser":"u"})"},
      {R"({"name":"s","type":"https","subdomain":"s"})", typeid(HTTPSProxyConfig),
       R"({"name":"s","type":"https",)" + b + R"(,"subdomain":"s"})"},
      {R"({"name":"m","type":"tcpmux","customDomains":["m.example"],"multiplexer":"httpconnect","httpUser":"u"})",
       typeid(TCPMuxProxyConfig),
       R"({"name":"m","type":"tcpmux",)" + b +
           R"(,"customDomains":["m.example"],"httpUser":"u","multiplexer":"httpconnect"})"},
      {R"({"name":"st","type":"stcp","secretKey":"k","allowUsers":["*"]})", typeid(STCPProxyConfig),
       R"({"name":"st","type":"stcp",)" + b + R"(,"secretKey":"k","allowUsers":["*"]})"},
      {R"({"name":"xt","type":"xtcp","secretKey":"k"})", typeid(XTCPProxyConfig),
       R"({"name":"xt","type":"xtcp",)" + b + R"(,"secretKey":"k"})"},
      {R"({"name":"su","type":"sudp","allowUsers":["a","b"]})", typeid(SUDPProxyConfig),
       R"({"name":"su","type":"sudp",)" + b + R"(,"allowUsers":["a","b"]})"},
      {R"({"name":"full","type":"tcp","annotations":{"a/b":"c"},"metadatas":{"m":"1"},
           "transport":{"useEncryption":true,"useCompression":true,"bandwidthLimit":" 512KB ",
                        "bandwidthLimitMode":"server","proxyProtocolVersion":"v2"},
           "loadBalancer":{"group":"g","groupKey":"gk"},
           "healthCheck":{"type":"http","timeoutSeconds":3,"maxFailed":2,"intervalSeconds":10,"path":"/h",
                          "httpHeaders":[{"name":"H","value":"v"}]}})",
       typeid(TCPProxyConfig),
       R"({"name":"full","type":"tcp","annotations":{"a/b":"c"},)"
       R"("transport":{"useEncryption":true,"useCompression":true,"bandwidthLimit":"512KB",)"
       R"("bandwidthLimitMode":"server","proxyProtocolVersion":"v2"},"metadatas":{"m":"1"},)"
       R"("loadBalancer":{"group":"g","groupKey":"gk"},)"
       R"("healthCheck":{"type":"http","timeoutSeconds":3,"maxFailed":2,"intervalSeconds":10,"path":"/h",)"
       R"("httpHeaders":[{"name":"H","value":"v"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = DecodeProxy(c.json);
    ASSERT_NE(p, nullptr);
    // Dereferencing a polymorphic pointer makes typeid report the actual record kind. A null
    // pointer would throw std::bad_typeid, hence the assertion before it.
    EXPECT_EQ(typeid(*p), c.kind);
    EXPECT_EQ(jsonx::Marshal(TypedProxyConfig{p->GetBaseConfig().Type, p}), c.written);
  }
}

TEST(PluginOptions, EachTypeDecodesIntoItsRecord) {
  struct Case {
    std::string plugin;
    const std::type_info& kind;
    std::string written;
  };
  // requestHeaders is written as {} even when not given, by the kinds that have it. enableHTTP2
  // has three states before completion: an explicit false is written back in the https2http row,
  // while the https2https row leaves it out and gets no key.
  const std::vector<Case> cases = {
      {R"({"type":"http2http","localAddr":"127.0.0.1:80","hostHeaderRewrite":"h","requestHeaders":{"set":{"a":"b"}}})",
       typeid(HTTP2HTTPPluginOptions),
       R"({"type":"http2http","localAddr":"127.0.0.1:80","hostHeaderRewrite":"h","requestHeaders":{"set":{"a":"b"}}})"},
      {R"({"type":"http2https","localAddr":"l"})", typeid(HTTP2HTTPSPluginOptions),
       R"({"type":"http2https","localAddr":"l","requestHeaders":{}})"},
      {R"({"type":"http_proxy","httpUser":"u","httpPassword":"p"})", typeid(HTTPProxyPluginOptions),
       R"({"type":"http_proxy","httpUser":"u","httpPassword":"p"})"},
      {R"({"type":"https2http","localAddr":"l","enableHTTP2":false,"crtPath":"c","keyPath":"k"})",
       typeid(HTTPS2HTTPPluginOptions),
       R"({"type":"https2http","localAddr":"l","requestHeaders":{},"enableHTTP2":false,"crtPath":"c","keyPath":"k"})"},
      {R"({"type":"https2https","localAddr":"l"})", typeid(HTTPS2HTTPSPluginOptions),
       R"({"type":"https2https","localAddr":"l","requestHeaders":{}})"},
      {R"({"type":"socks5","username":"u","password":"p"})", typeid(Socks5PluginOptions),
       R"({"type":"socks5","username":"u","password":"p"})"},
      {R"({"type":"static_file","localPath":"/srv","stripPrefix":"s","httpUser":"u","httpPassword":"p"})",
       typeid(StaticFilePluginOptions),
       R"({"type":"static_file","localPath":"/srv","stripPrefix":"s","httpUser":"u","httpPassword":"p"})"},
      {R"({"type":"unix_domain_socket","unixPath":"/run/a.sock"})", typeid(UnixDomainSocketPluginOptions),
       R"({"type":"unix_domain_socket","unixPath":"/run/a.sock"})"},
      {R"({"Type":"tls2raw","localAddr":"l","crtPath":"c","keyPath":"k"})", typeid(TLS2RawPluginOptions),
       R"({"type":"tls2raw","localAddr":"l","crtPath":"c","keyPath":"k"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    // Plugin options are not decoded on their own; they are embedded in a minimal tcp proxy so
    // that the proxy's own decoding reaches them.
    auto p = DecodeProxy(R"({"name":"p","type":"tcp","plugin":)" + c.plugin + "}");
    ASSERT_NE(p, nullptr);
    // This reference points into the record owned by p, so p has to outlive it.
    const auto& plugin = p->GetBaseConfig().Backend.Plugin;
    ASSERT_FALSE(plugin.Empty());
    EXPECT_EQ(typeid(*plugin.Options), c.kind);
    EXPECT_EQ(jsonx::Marshal(plugin), c.written);
  }
  // A null plugin reads as no plugin. That differs from a null entry in proxies or visitors, which
  // is an error.
  auto none = DecodeProxy(R"({"name":"p","type":"tcp","plugin":null})");
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->GetBaseConfig().Backend.Plugin.Empty());
}

TEST(VisitorConfig, EachTypeDecodesIntoItsRecord) {
  struct Case {
    std::string json;
    const std::type_info& kind;
    std::string written;
  };
  // As with proxies, the output uses the record's key order: secretKey comes before serverName
  // although the first input has them the other way round. No row is completed, so bindAddr
  // appears just where the input gives it, and transport is written even when empty.
  const std::vector<Case> cases = {
      {R"({"name":"v","type":"stcp","serverName":"db","secretKey":"k","bindPort":9000,
           "transport":{"useEncryption":true}})",
       typeid(STCPVisitorConfig),
       R"({"name":"v","type":"stcp","transport":{"useEncryption":true},"secretKey":"k","serverName":"db",)"
       R"("bindPort":9000})"},
      {R"({"name":"v","type":"sudp","serverUser":"u2","serverName":"dns","bindAddr":"0.0.0.0","bindPort":53})",
       typeid(SUDPVisitorConfig),
       R"({"name":"v","type":"sudp","transport":{},"serverUser":"u2","serverName":"dns","bindAddr":"0.0.0.0",)"
       R"("bindPort":53})"},
      {R"({"name":"v","type":"xtcp","serverName":"x","bindPort":1,"protocol":"kcp","keepTunnelOpen":true,
           "maxRetriesAnHour":3,"minRetryInterval":5,"fallbackTo":"st","fallbackTimeoutMs":200})",
       typeid(XTCPVisitorConfig),
       R"({"name":"v","type":"xtcp","transport":{},"serverName":"x","bindPort":1,"protocol":"kcp",)"
       R"("keepTunnelOpen":true,"maxRetriesAnHour":3,"minRetryInterval":5,"fallbackTo":"st","fallbackTimeoutMs":200})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ClientConfig cfg;
    auto r = jsonx::Unmarshal("{\"visitors\":[" + c.json + "]}", cfg);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    // Asserted before the indexing below, since reading Visitors[0] from an empty list would be
    // undefined behaviour.
    ASSERT_EQ(cfg.Visitors.size(), 1u);
    EXPECT_EQ(typeid(*cfg.Visitors[0].Config), c.kind);
    EXPECT_EQ(jsonx::Marshal(cfg.Visitors[0]), c.written);
  }
}

// Fixes the exact error text for documents that a union refuses, including how messages from inner
// records are wrapped on the way out.
TEST(TypedUnions, ReadingFailures) {
  struct Case {
    std::string doc;
    bool strict;
    std::string want;
  };
  // Failures in choosing the kind come back unwrapped at the proxy or visitor level, as in
  // "unknown proxy type: ftp". Failures inside the chosen record gain a prefix, and a plugin
  // inside a proxy can gain two: "unmarshal ProxyConfig error: unmarshal ClientPluginOptions
  // error: ...". A missing type and an empty one give the same message for a proxy, ending after
  // the colon. The strict rows show that strictness carries down into the nested records.
  const std::vector<Case> cases = {
      {R"({"proxies":[null]})", false, "type is required"},
      {R"({"proxies":[{"name":"a"}]})", false, "unknown proxy type: "},
      {R"({"proxies":[{"name":"a","type":""}]})", false, "unknown proxy type: "},
      {R"({"proxies":[{"name":"a","type":"ftp"}]})", false, "unknown proxy type: ftp"},
      // the key ignores case, the value does not
      {R"({"proxies":[{"name":"a","Type":"TCP"}]})", false, "unknown proxy type: TCP"},
      {R"({"proxies":[{"name":"a","type":7}]})", false,
       "json: cannot unmarshal number into field TypedProxyConfig.type of type string"},
      {R"({"proxies":["tcp"]})", false,
       "json: cannot unmarshal string into field ClientConfig.proxies of type TypedProxyConfig"},
      {R"({"proxies":[{"name":"a","type":"tcp","remotePort":"6000"}]})", false,
       "unmarshal ProxyConfig error: json: cannot unmarshal string into field TCPProxyConfig.remotePort of type int"},
      {R"({"proxies":[{"name":"a","type":"tcp","remote_port":6000}]})", true,
       "unmarshal ProxyConfig error: json: unknown field \"remote_port\""},
      {R"({"proxies":[{"name":"a","type":"tcp","transport":{"bandwidthLimit":"10GB"}}]})", false,
       "unmarshal ProxyConfig error: unit not support"},
      {R"({"visitors":[null]})", false, "type is required"},
      {R"({"visitors":[{"name":"v","type":"tcp"}]})", false, "unknown visitor type: tcp"},
      {R"({"visitors":[{"name":"v","type":"stcp","bindPort":"x"}]})", false,
       "unmarshal VisitorConfig error: json: cannot unmarshal string into field STCPVisitorConfig.bindPort of type int"},
      {R"({"visitors":[{"name":"v","type":"xtcp","fallback":"x"}]})", true,
       "unmarshal VisitorConfig error: json: unknown field \"fallback\""},
      {R"({"proxies":[{"name":"a","type":"tcp","plugin":{"localAddr":"x"}}]})", false,
       "unmarshal ProxyConfig error: plugin type is empty"},
      {R"({"proxies":[{"name":"a","type":"tcp","plugin":{"type":"ftp"}}]})", false,
       "unmarshal ProxyConfig error: unknown plugin type: ftp"},
      {R"({"proxies":[{"name":"a","type":"tcp","plugin":{"type":"socks5","user":"x"}}]})", true,
       "unmarshal ProxyConfig error: unmarshal ClientPluginOptions error: json: unknown field \"user\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    ClientConfig cfg;
    auto r = jsonx::Unmarshal(c.doc, cfg, {.strict = c.strict});
    // error() may be read only when there is no value, so the test stops here if decoding
    // unexpectedly succeeds.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), c.want);
  }
}

// A union without a record still has to write valid JSON. The null does not read back everywhere:
// a proxies or visitors list refuses it, a plugin key accepts it.
TEST(TypedUnions, EmptyUnionsWriteNull) {
  EXPECT_EQ(jsonx::Marshal(TypedProxyConfig{}), "null");
  EXPECT_EQ(jsonx::Marshal(TypedVisitorConfig{}), "null");
  EXPECT_EQ(jsonx::Marshal(TypedClientPluginOptions{}), "null");
}

TEST(TypedUnions, UnknownKeysAreIgnoredWhenNotStrict) {
  auto p = DecodeProxy(R"({"name":"a","type":"tcp","remote_port":6000})");
  ASSERT_NE(p, nullptr);
  // The cast to a reference throws std::bad_cast if the record is of another kind. A port of 0
  // shows that the misspelled key was dropped and not matched to remotePort.
  EXPECT_EQ(dynamic_cast<const TCPProxyConfig&>(*p).RemotePort, 0);
}

// One row for the conversion into a NewProxy message. user is handed to Complete before the
// conversion, and an empty user leaves the name as it is.
struct MsgCase {
  std::string name;
  std::string json;
  std::string user;
  std::string want;  // NewProxy body
};

TEST(ProxyConfig, MarshalToMsg) {
  // The message uses its own key names: secretKey becomes sk, httpPassword becomes http_pwd, and
  // requestHeaders.set is flattened to headers. The first row sends no bandwidth_limit_mode
  // although Complete sets it to "client", while the second sends "server". The udp row shows what
  // stays behind: the local address and port, the plugin, the health check and the proxy protocol
  // version.
  const std::vector<MsgCase> cases = {
      {"tcp with a limit", R"({"name":"web","type":"tcp","remotePort":6000,"transport":{"bandwidthLimit":"512KB"}})",
       "p1", R"({"proxy_name":"p1.web","proxy_type":"tcp","bandwidth_limit":"512KB","remote_port":6000})"},
      {"server mode is sent", R"({"name":"web","type":"tcp","remotePort":6000,
           "transport":{"bandwidthLimit":"512KB","bandwidthLimitMode":"server"}})",
       "", R"({"proxy_name":"web","proxy_type":"tcp","bandwidth_limit":"512KB","bandwidth_limit_mode":"server","remote_port":6000})"},
      {"client-only keys stay local", R"({"name":"u","type":"udp","localIP":"1.2.3.4","localPort":53,"remotePort":53,
           "transport":{"useEncryption":true,"useCompression":true,"proxyProtocolVersion":"v1"},
           "healthCheck":{"type":"tcp"},"plugin":{"type":"socks5"},
           "loadBalancer":{"group":"g","groupKey":"k"},"metadatas":{"m":"1"},"annotations":{"a":"b"}})",
       "", R"({"proxy_name":"u","proxy_type":"udp","use_encryption":true,"use_compression":true,"group":"g","group_key":"k","metas":{"m":"1"},"annotations":{"a":"b"},"remote_port":53})"},
      {"http", R"({"name":"h","type":"http","customDomains":["a.example"],"subdomain":"s","locations":["/"],
           "httpUser":"u","httpPassword":"pw","hostHeaderRewrite":"in","requestHeaders":{"set":{"X":"1"}},
           "responseHeaders":{"set":{"Y":"2"}},"routeByHTTPUser":"r"})",
       "", R"({"proxy_name":"h","proxy_type":"http","custom_domains":["a.example"],"subdomain":"s","locations":["/"],"http_user":"u","http_pwd":"pw","host_header_rewrite":"in","headers":{"X":"1"},"response_headers":{"Y":"2"},"route_by_http_user":"r"})"},
      {"https", R"({"name":"s","type":"https","customDomains":["b.example"],"subdomain":"t"})", "",
       R"({"proxy_name":"s","proxy_type":"https","custom_domains":["b.example"],"subdomain":"t"})"},
      {"tcpmux", R"({"name":"m","type":"tcpmux","customDomains":["c.example"],"multiplexer":"httpconnect",
           "httpUser":"u","httpPassword":"pw","routeByHTTPUser":"r"})",
       "", R"({"proxy_name":"m","proxy_type":"tcpmux","custom_domains":["c.example"],"http_user":"u","http_pwd":"pw","route_by_http_user":"r","multiplexer":"httpconnect"})"},
      {"stcp", R"({"name":"st","type":"stcp","secretKey":"k","allowUsers":["a"]})", "p1",
       R"({"proxy_name":"p1.st","proxy_type":"stcp","sk":"k","allow_users":["a"]})"},
      {"xtcp", R"({"name":"xt","type":"xtcp","secretKey":"k"})", "",
       R"({"proxy_name":"xt","proxy_type":"xtcp","sk":"k"})"},
      {"sudp", R"({"name":"su","type":"sudp","allowUsers":["*"]})", "",
       R"({"proxy_name":"su","proxy_type":"sudp","allow_users":["*"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = DecodeProxy(c.json);
    ASSERT_NE(p, nullptr);
    // Completion comes first because it builds the name that is sent: "web" with user "p1" goes
    // out as "p1.web".
    p->Complete(c.user);
    // A new message for each case, so fields set by an earlier kind cannot show up in a later
    // one's text.
    msg::NewProxy m;
    p->MarshalToMsg(m);
    EXPECT_EQ(jsonx::Marshal(m), c.want);
  }
}

// Reads a message into a record that already holds values, to tell fields that are overwritten
// from fields that are kept.
TEST(ProxyConfig, UnmarshalFromMsgKeepsModeAndDropsBadLimit) {
  TCPProxyConfig p;
  // Mode and limit start out non-empty, so that keeping a value and resetting it give different
  // results below.
  p.Transport.BandwidthLimitMode = "server";
  ASSERT_TRUE(p.Transport.BandwidthLimit.UnmarshalString("1MB"));
  msg::NewProxy m;
  m.ProxyName = "a";
  m.ProxyType = "tcp";
  // GB is not an accepted unit, the same one that makes JSON decoding fail with "unit not
  // support". Here the call reports nothing back.
  m.BandwidthLimit = "10GB";
  m.RemotePort = 6000;
  p.UnmarshalFromMsg(m);
  EXPECT_EQ(p.Name, "a");
  EXPECT_EQ(p.RemotePort, 6000);
  // The unreadable limit leaves an empty quantity, not the earlier 1MB.
  EXPECT_EQ(p.Transport.BandwidthLimit, types::BandwidthQuantity{});
  // The message carried no mode, so the earlier "server" stays.
  EXPECT_EQ(p.Transport.BandwidthLimitMode, "server");

  // With a readable limit and a mode in the message, both fields are replaced: the limit becomes 2
  // * types::MB bytes and the mode changes from "server" to "client".
  m.BandwidthLimit = "2MB";
  m.BandwidthLimitMode = "client";
  p.UnmarshalFromMsg(m);
  EXPECT_EQ(p.Transport.BandwidthLimit.Bytes(), 2 * types::MB);
  EXPECT_EQ(p.Transport.BandwidthLimitMode, "client");
}

// Completion adds the user prefix and fills in defaults. Unlike completing ClientCommonConfig,
// repeating it on a proxy changes the record.
TEST(ProxyConfig, CompletionPrefixesOncePerCall) {
  auto p = DecodeProxy(R"({"name":"web","type":"tcp","plugin":{"type":"https2http","localAddr":"l"}})");
  ASSERT_NE(p, nullptr);
  p->Complete("p1");
  // A reference into the record, not a copy, so the name read after the second Complete shows that
  // call's effect.
  const auto& base = p->GetBaseConfig();
  EXPECT_EQ(base.Name, "p1.web");
  EXPECT_EQ(base.Backend.LocalIP, "127.0.0.1");
  EXPECT_EQ(base.Transport.BandwidthLimitMode, "client");
  // The document does not give enableHTTP2, so completion of the proxy also reaches into its
  // plugin and turns it on.
  EXPECT_EQ(base.Backend.Plugin.As<HTTPS2HTTPPluginOptions>()->EnableHTTP2, true);
  // The loader must call it once: a second call prefixes again.
  p->Complete("p1");
  // The prefix is added without checking for one already there, so "p1.web" becomes "p1.p1.web".
  EXPECT_EQ(base.Name, "p1.p1.web");

  // The counterpart with values given: address, mode and an explicit false for enableHTTP2 must
  // all survive completion.
  auto q = DecodeProxy(R"({"name":"web","type":"tcp","localIP":"10.0.0.5",
      "transport":{"bandwidthLimitMode":"server"},"plugin":{"type":"https2https","enableHTTP2":false}})");
  ASSERT_NE(q, nullptr);
  // An empty user adds neither prefix nor dot, so the name stays "web" and does not become ".web".
  q->Complete("");
  EXPECT_EQ(q->GetBaseConfig().Name, "web");
  EXPECT_EQ(q->GetBaseConfig().Backend.LocalIP, "10.0.0.5");
  EXPECT_EQ(q->GetBaseConfig().Transport.BandwidthLimitMode, "server");
  EXPECT_EQ(q->GetBaseConfig().Backend.Plugin.As<HTTPS2HTTPSPluginOptions>()->EnableHTTP2, false);
}

// Visitor completion prefixes several names and sets kind-specific defaults; the record written
// back shows all of them at once.
TEST(VisitorConfig, Completion) {
  struct Case {
    std::string json;
    std::string user;
    std::string want;  // the completed record written back
  };
  // The visitor's own name takes the client's user, but serverName prefers serverUser: with user
  // "p1" and serverUser "u2", "v" becomes "p1.v" and "db" becomes "u2.db". Without serverUser it
  // becomes "p1.db". fallbackTo takes the client's user, giving "p1.backup". The xtcp rows add
  // protocol, retry and fallback timeout defaults; a given -1 for maxRetriesAnHour is not zero and
  // is kept.
  const std::vector<Case> cases = {
      {R"({"name":"v","type":"stcp","serverUser":"u2","serverName":"db"})", "p1",
       R"({"name":"p1.v","type":"stcp","transport":{},"serverUser":"u2","serverName":"u2.db","bindAddr":"127.0.0.1"})"},
      {R"({"name":"v","type":"sudp","serverName":"db","bindAddr":"0.0.0.0"})", "p1",
       R"({"name":"p1.v","type":"sudp","transport":{},"serverName":"p1.db","bindAddr":"0.0.0.0"})"},
      {R"({"name":"v","type":"stcp","serverName":"db"})", "",
       R"({"name":"v","type":"stcp","transport":{},"serverName":"db","bindAddr":"127.0.0.1"})"},
      {R"({"name":"v","type":"xtcp","serverName":"db","fallbackTo":"backup"})", "p1",
       R"({"name":"p1.v","type":"xtcp","transport":{},"serverName":"p1.db","bindAddr":"127.0.0.1",)"
       R"("protocol":"quic","maxRetriesAnHour":8,"minRetryInterval":90,"fallbackTo":"p1.backup","fallbackTimeoutMs":1000})"},
      {R"({"name":"v","type":"xtcp","serverName":"db","protocol":"kcp","maxRetriesAnHour":-1,"minRetryInterval":5,
           "fallbackTimeoutMs":50})",
       "",
       R"({"name":"v","type":"xtcp","transport":{},"serverName":"db","bindAddr":"127.0.0.1",)"
       R"("protocol":"kcp","maxRetriesAnHour":-1,"minRetryInterval":5,"fallbackTimeoutMs":50})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ClientConfig cfg;
    ASSERT_TRUE(jsonx::Unmarshal("{\"visitors\":[" + c.json + "]}", cfg).has_value());
    // Only the user is set and this record is not completed itself, so the result depends on no
    // other client setting.
    ClientCommonConfig common;
    common.User = c.user;
    // Called on the visitor directly, so the user comes from common and not from cfg, whose own
    // User is empty.
    cfg.Visitors[0].Config->Complete(common);
    EXPECT_EQ(jsonx::Marshal(cfg.Visitors[0]), c.want);
  }
}

// Covers equality and cloning together, since a clone must start out equal and then change
// independently.
TEST(ConfigEquality, ComparesKindAndEveryField) {
  auto a = DecodeProxy(R"({"name":"a","type":"stcp","secretKey":"k","plugin":{"type":"socks5","username":"u"}})");
  ASSERT_NE(a, nullptr);
  auto same = a->Clone();
  EXPECT_TRUE(a->Equal(*same));
  // The clone is a copy, not a view.
  dynamic_cast<STCPProxyConfig&>(*same).SecretKey = "other";
  // The changed secret must be visible to Equal, and must not have reached the record it was
  // cloned from.
  EXPECT_FALSE(a->Equal(*same));
  // The plugin options sit behind a pointer, so copying the proxy's fields alone could leave both
  // proxies sharing them. Changing the name through the clone and reading "u" from the original
  // shows that the options were copied too.
  auto plugin_copy = a->Clone();
  plugin_copy->GetBaseConfig().Backend.Plugin.As<Socks5PluginOptions>()->Username = "changed";
  EXPECT_EQ(a->GetBaseConfig().Backend.Plugin.As<Socks5PluginOptions>()->Username, "u");

  // Same fields under another kind are a different proxy.
  auto xtcp = DecodeProxy(R"({"name":"a","type":"xtcp","secretKey":"k","plugin":{"type":"socks5","username":"u"}})");
  ASSERT_NE(xtcp, nullptr);
  // Setting the type text to "stcp" leaves the record's C++ type as the difference. Equal casts
  // the other record to its own kind first, so the comparison fails there.
  xtcp->GetBaseConfig().Type = "stcp";
  EXPECT_FALSE(a->Equal(*xtcp));

  // Differs from a in the plugin's username alone, so equality has to look inside the options.
  auto other_plugin = DecodeProxy(R"({"name":"a","type":"stcp","secretKey":"k","plugin":{"type":"socks5","username":"v"}})");
  ASSERT_NE(other_plugin, nullptr);
  EXPECT_FALSE(a->Equal(*other_plugin));

  auto limit_kb = DecodeProxy(R"({"name":"a","type":"tcp","transport":{"bandwidthLimit":"1024KB"}})");
  auto limit_mb = DecodeProxy(R"({"name":"a","type":"tcp","transport":{"bandwidthLimit":"1MB"}})");
  ASSERT_NE(limit_kb, nullptr);
  ASSERT_NE(limit_mb, nullptr);
  // Limits compare by amount and not by how they were spelled: 1024KB equals 1MB.
  EXPECT_TRUE(limit_kb->Equal(*limit_mb));

  // Both configurations are decoded separately from the same text, so their records are distinct
  // objects and must be compared by content, not by pointer.
  ClientConfig x, y;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"user":"u","proxies":[{"name":"a","type":"tcp"}],
      "visitors":[{"name":"v","type":"stcp"}]})", x));
  ASSERT_TRUE(jsonx::Unmarshal(R"({"user":"u","proxies":[{"name":"a","type":"tcp"}],
      "visitors":[{"name":"v","type":"stcp"}]})", y));
  EXPECT_EQ(x, y);
  // Changes one field behind y's visitor pointer; the whole-configuration comparison has to notice
  // it.
  y.Visitors[0].Config->GetBaseConfig().BindPort = 1;
  EXPECT_NE(x, y);
}

// Looks records up by type name, without any JSON. The type has to be set already in the new
// record, before decoding or completion.
TEST(Registry, MakesEmptyRecordsWithTheirType) {
  for (auto t : {kProxyTypeTCP, kProxyTypeUDP, kProxyTypeTCPMux, kProxyTypeHTTP, kProxyTypeHTTPS, kProxyTypeSTCP,
                 kProxyTypeXTCP, kProxyTypeSUDP}) {
    auto p = NewProxyConfigurerByType(t);
    ASSERT_NE(p, nullptr) << t;
    EXPECT_EQ(p->GetBaseConfig().Type, t);
  }
  for (auto t : {kVisitorTypeSTCP, kVisitorTypeXTCP, kVisitorTypeSUDP}) {
    auto v = NewVisitorConfigurerByType(t);
    ASSERT_NE(v, nullptr) << t;
    EXPECT_EQ(v->GetBaseConfig().Type, t);
  }
  // Lookup is exact about case and gives nullptr for an unknown name. The visitor lookup refuses
  // "tcp" although it is a valid proxy type, so the two sets of names are separate.
  EXPECT_EQ(NewProxyConfigurerByType("TCP"), nullptr);
  EXPECT_EQ(NewVisitorConfigurerByType("tcp"), nullptr);
  EXPECT_EQ(NewClientPluginOptionsByType("Socks5"), nullptr);
}

}  // namespace
}  // namespace tadmin::common::zel::pkg::config::v1
