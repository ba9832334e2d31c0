/*
 * Checks that the INI layout converts to the same model as the TOML layout. The main test writes
 * one configuration in both forms, loads each through LoadClientConfig and compares the common
 * settings and the records, so the two texts have to be edited together. Smaller tests cover what
 * that comparison would not show: defaults of omitted switches, keys the conversion drops, plugins
 * without options, and header extraction. The last one checks that text passed in directly is not
 * accepted as INI.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/config/legacy/conversion.h"
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/tests/temp_dir.h"
#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

namespace config = tadmin::common::zel::pkg::config;
namespace legacy = tadmin::common::zel::pkg::config::legacy;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace jsonx = tadmin::common::zel::pkg::util::jsonx;
using legacy::testing::TempDir;

namespace {

// Every key of the conversion tables, once in each layout.
constexpr const char* kIni = R"([common]
server_addr = relay.example.com
server_port = 7001
user = u1
authentication_method = token
authenticate_heartbeats = true
authenticate_new_work_conns = true
token = secret
oidc_client_id = cid
oidc_client_secret = csec
oidc_audience = aud
oidc_scope = sc
oidc_token_endpoint_url = https://auth.example.com/token
oidc_additional_resource = r1
nat_hole_stun_server = stun.example.com:3478
dns_server = 192.0.2.53
login_fail_exit = false
start = ssh,dns,web,secure,mux,secret,p2p,sudp,socks,hp,files,unix,h2s,h2ss,sv,xv,uv
log_file = /var/log/client.log
log_way = file
log_level = debug
log_max_days = 5
disable_log_color = true
admin_addr = 127.0.0.2
admin_port = 7400
admin_user = adm
admin_pwd = pw
assets_dir = /srv/assets
pprof_enable = true
protocol = kcp
dial_server_timeout = 11
dial_server_keepalive = 600
connect_server_local_ip = 192.0.2.10
http_proxy = http://proxy.example.com:3128
pool_count = 3
tcp_mux = false
tcp_mux_keepalive_interval = 40
heartbeat_interval = 20
heartbeat_timeout = 60
quic_keepalive_period = 12
quic_max_idle_timeout = 31
quic_max_incoming_streams = 1000
tls_enable = true
disable_custom_tls_first_byte = false
tls_cert_file = c.pem
tls_key_file = k.pem
tls_trusted_ca_file = ca.pem
tls_server_name = relay.example.com
udp_packet_size = 1400
meta_region = eu
includes = empty.d/*.ini

[ssh]
type = tcp
local_ip = 192.0.2.20
local_port = 22
remote_port = 6000
use_encryption = true
use_compression = true
bandwidth_limit = 1MB
bandwidth_limit_mode = server
proxy_protocol_version = v2
meta_owner = ops
group = g
group_key = gk
health_check_type = http
health_check_timeout_s = 3
health_check_max_failed = 2
health_check_interval_s = 10
health_check_url = /health

[skipped]
local_port = 1

[dns]
type = udp
local_port = 53
remote_port = 6053

[web]
type = http
local_port = 80
custom_domains = a.example.com, b.example.com
subdomain = www
locations = /,/api
http_user = hu
http_pwd = hp
host_header_rewrite = internal.example.com
header_X-From = edge
route_by_http_user = ru

[secure]
type = https
custom_domains = s.example.com
subdomain = sec
plugin = https2http
plugin_local_addr = 127.0.0.1:8080
plugin_crt_path = c.crt
plugin_key_path = k.key
plugin_host_header_rewrite = in.example.com
plugin_header_X-From = 1

[mux]
type = tcpmux
local_port = 8443
custom_domains = m.example.com
subdomain = mx
http_user = mu
http_pwd = mp
route_by_http_user = mr
multiplexer = httpconnect

[secret]
type = stcp
role = server
local_port = 5900
sk = s1
allow_users = a, b

[p2p]
type = xtcp
local_port = 5901
sk = s2
allow_users = *

[sudp]
type = sudp
local_port = 5902
sk = s3

[socks]
plugin = socks5
plugin_user = a
plugin_passwd = b

[hp]
plugin = http_proxy
plugin_http_user = hu
plugin_http_passwd = hp

[files]
plugin = static_file
plugin_local_path = /srv/www
plugin_strip_prefix = static
plugin_http_user = fu
plugin_http_passwd = fp

[unix]
plugin = unix_domain_socket
plugin_unix_path = /run/app.sock

[h2s]
plugin = http2https
plugin_local_addr = 127.0.0.1:8443
plugin_host_header_rewrite = h.example.com

[h2ss]
type = https
custom_domains = t.example.com
plugin = https2https
plugin_local_addr = 127.0.0.1:9443
plugin_crt_path = t.crt
plugin_key_path = t.key

[sv]
role = visitor
type = stcp
server_name = secret
server_user = other
sk = s1
bind_addr = 127.0.0.3
bind_port = 9001
use_encryption = true
use_compression = true

[xv]
role = visitor
type = xtcp
server_name = p2p
bind_port = 9002
protocol = kcp
keep_tunnel_open = true
max_retries_an_hour = 4
min_retry_interval = 30
fallback_to = sv
fallback_timeout_ms = 500

[uv]
role = visitor
type = sudp
server_name = sudp
bind_port = 9003
)";

// The TOML twin of kIni; a key added to one text needs its counterpart in the other. Several keys
// change shape: the two authenticate_ switches become entries of additionalScopes,
// oidc_additional_resource becomes a member of additionalEndpointParams, and health_check_url
// becomes healthCheck.path. log_way and role have no counterpart, since a visitor is told by its
// list. Proxies whose INI section omits type, such as socks and skipped, say "tcp" here because
// that is the INI default. Top-level keys must stay above [auth], or TOML would place them in a
// table.
constexpr const char* kToml = R"(
serverAddr = "relay.example.com"
serverPort = 7001
user = "u1"
natHoleStunServer = "stun.example.com:3478"
dnsServer = "192.0.2.53"
loginFailExit = false
start = ["ssh", "dns", "web", "secure", "mux", "secret", "p2p", "sudp", "socks", "hp", "files", "unix", "h2s",
         "h2ss", "sv", "xv", "uv"]
udpPacketSize = 1400
includes = ["empty.d/*.ini"]
metadatas.region = "eu"

[auth]
method = "token"
additionalScopes = ["HeartBeats", "NewWorkConns"]
token = "secret"
oidc.clientID = "cid"
oidc.clientSecret = "csec"
oidc.audience = "aud"
oidc.scope = "sc"
oidc.tokenEndpointURL = "https://auth.example.com/token"
oidc.additionalEndpointParams.resource = "r1"

[log]
to = "/var/log/client.log"
level = "debug"
maxDays = 5
disablePrintColor = true

[webServer]
addr = "127.0.0.2"
port = 7400
user = "adm"
password = "pw"
assetsDir = "/srv/assets"
pprofEnable = true

[transport]
protocol = "kcp"
dialServerTimeout = 11
dialServerKeepalive = 600
connectServerLocalIP = "192.0.2.10"
proxyURL = "http://proxy.example.com:3128"
poolCount = 3
tcpMux = false
tcpMuxKeepaliveInterval = 40
heartbeatInterval = 20
heartbeatTimeout = 60
quic.keepalivePeriod = 12
quic.maxIdleTimeout = 31
quic.maxIncomingStreams = 1000
tls.enable = true
tls.disableCustomTLSFirstByte = false
tls.certFile = "c.pem"
tls.keyFile = "k.pem"
tls.trustedCaFile = "ca.pem"
tls.serverName = "relay.example.com"

[[proxies]]
name = "ssh"
type = "tcp"
localIP = "192.0.2.20"
localPort = 22
remotePort = 6000
transport.useEncryption = true
transport.useCompression = true
transport.bandwidthLimit = "1MB"
transport.bandwidthLimitMode = "server"
transport.proxyProtocolVersion = "v2"
metadatas.owner = "ops"
loadBalancer.group = "g"
loadBalancer.groupKey = "gk"
healthCheck.type = "http"
healthCheck.timeoutSeconds = 3
healthCheck.maxFailed = 2
healthCheck.intervalSeconds = 10
healthCheck.path = "/health"

[[proxies]]
name = "skipped"
type = "tcp"
localPort = 1

[[proxies]]
name = "dns"
type = "udp"
localPort = 53
remotePort = 6053

[[proxies]]
name = "web"
type = "http"
localPort = 80
customDomains = ["a.example.com", "b.example.com"]
subdomain = "www"
locations = ["/", "/api"]
httpUser = "hu"
httpPassword = "hp"
hostHeaderRewrite = "internal.example.com"
requestHeaders.set.X-From = "edge"
routeByHTTPUser = "ru"

[[proxies]]
name = "secure"
type = "https"
customDomains = ["s.example.com"]
subdomain = "sec"
plugin = { type = "https2http", localAddr = "127.0.0.1:8080", crtPath = "c.crt", keyPath = "k.key", hostHeaderRewrite = "in.example.com", requestHeaders = { set = { X-From = "1" } } }

[[proxies]]
name = "mux"
type = "tcpmux"
localPort = 8443
customDomains = ["m.example.com"]
subdomain = "mx"
httpUser = "mu"
httpPassword = "mp"
routeByHTTPUser = "mr"
multiplexer = "httpconnect"

[[proxies]]
name = "secret"
type = "stcp"
localPort = 5900
secretKey = "s1"
allowUsers = ["a", "b"]

[[proxies]]
name = "p2p"
type = "xtcp"
localPort = 5901
secretKey = "s2"
allowUsers = ["*"]

[[proxies]]
name = "sudp"
type = "sudp"
localPort = 5902
secretKey = "s3"

[[proxies]]
name = "socks"
type = "tcp"
plugin = { type = "socks5", username = "a", password = "b" }

[[proxies]]
name = "hp"
type = "tcp"
plugin = { type = "http_proxy", httpUser = "hu", httpPassword = "hp" }

[[proxies]]
name = "files"
type = "tcp"
plugin = { type = "static_file", localPath = "/srv/www", stripPrefix = "static", httpUser = "fu", httpPassword = "fp" }

[[proxies]]
name = "unix"
type = "tcp"
plugin = { type = "unix_domain_socket", unixPath = "/run/app.sock" }

[[proxies]]
name = "h2s"
type = "tcp"
plugin = { type = "http2https", localAddr = "127.0.0.1:8443", hostHeaderRewrite = "h.example.com" }

[[proxies]]
name = "h2ss"
type = "https"
customDomains = ["t.example.com"]
plugin = { type = "https2https", localAddr = "127.0.0.1:9443", crtPath = "t.crt", keyPath = "t.key" }

[[visitors]]
name = "sv"
type = "stcp"
serverName = "secret"
serverUser = "other"
secretKey = "s1"
bindAddr = "127.0.0.3"
bindPort = 9001
transport.useEncryption = true
transport.useCompression = true

[[visitors]]
name = "xv"
type = "xtcp"
serverName = "p2p"
bindPort = 9002
protocol = "kcp"
keepTunnelOpen = true
maxRetriesAnHour = 4
minRetryInterval = 30
fallbackTo = "sv"
fallbackTimeoutMs = 500

[[visitors]]
name = "uv"
type = "sudp"
serverName = "sudp"
bindPort = 9003
)";

// Same records in both lists, whatever their order.
template <class Typed, class List>
void ExpectSameRecords(List a, List b) {
  // INI records pass through maps keyed by name while TOML lists them in file order, so position
  // says nothing. The lists are by-value copies, and sorting them leaves the caller's order alone.
  auto by_name = [](const auto& x, const auto& y) { return x->GetBaseConfig().Name < y->GetBaseConfig().Name; };
  std::sort(a.begin(), a.end(), by_name);
  std::sort(b.begin(), b.end(), by_name);
  // The loop indexes both lists by one counter, so unequal sizes have to stop here. The assertion
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The elements are shared pointers, whose own == compares addresses. Wrapping each with its
    // type name compares the records instead, and gives Marshal a value to print when they differ.
    Typed x{a[i]->GetBaseConfig().Type, a[i]};
    Typed y{b[i]->GetBaseConfig().Type, b[i]};
    EXPECT_TRUE(x == y) << jsonx::Marshal(x) << "\n" << jsonx::Marshal(y);
  }
}

// A mistyped row of the conversion tables shows as a difference here.
TEST(LegacyConversion, IniAndTomlLoadToTheSameModel) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "empty.d");
  bool legacy_format = false;
  auto ini = config::LoadClientConfig(tmp.Write("client.ini", kIni), true, &legacy_format);
  // An assertion, not an expectation: everything below dereferences the result.
  ASSERT_TRUE(ini) << ini.error().What();
  EXPECT_TRUE(legacy_format);
  // The flag still holds true from the INI load, so the false expected below proves that this load
  // sets it too.
  auto toml = config::LoadClientConfig(tmp.Write("client.toml", kToml), true, &legacy_format);
  ASSERT_TRUE(toml) << toml.error().What();
  EXPECT_FALSE(legacy_format);

  // The whole common record is compared at once; on a mismatch both are printed as JSON, so the
  // differing key can be found by eye.
  EXPECT_TRUE(ini->common == toml->common) << jsonx::Marshal(ini->common) << "\n" << jsonx::Marshal(toml->common);
  // kIni has fifteen proxy sections, and start names all of them but skipped. Fixed counts are
  // needed besides the comparison, which would also pass if both loads lost the same record.
  EXPECT_EQ(ini->proxies.size(), 14u);  // all but the one the start list leaves out
  EXPECT_EQ(ini->visitors.size(), 3u);
  ExpectSameRecords<v1::TypedProxyConfig>(ini->proxies, toml->proxies);
  ExpectSameRecords<v1::TypedVisitorConfig>(ini->visitors, toml->visitors);
  // Equality alone would accept two models that are wrong in the same way, so the converted one
  // also has to pass validation.
  auto findings = v1::validation::ValidateAllClientConfig(&ini->common, ini->proxies, ini->visitors);
  EXPECT_FALSE(findings.error) << findings.error->What();
}

// Covers switches whose INI meaning depends on being absent, true or false; the large texts above
// set each of them to one value only.
TEST(LegacyConversion, CommonSwitchesAndScopes) {
  // One row: section is the body of [common] without its header, and the other members are what
  // the loaded model should hold.
  struct Case {
    const char* section;
    std::vector<std::string> scopes;
    bool tls;
    bool tcp_mux;
  };
  // The first row names neither tls_enable nor tcp_mux, so both are expected true by default. The
  // second turns TLS off and asks for one scope. The third writes authenticate_heartbeats = false,
  // which must add no scope, just as leaving it out would, and turns tcp_mux off.
  const Case cases[] = {
      {"authenticate_heartbeats = true\nauthenticate_new_work_conns = true\n", {"HeartBeats", "NewWorkConns"}, true,
       true},
      {"authenticate_new_work_conns = true\ntls_enable = false\n", {"NewWorkConns"}, false, true},
      {"authenticate_heartbeats = false\ntcp_mux = false\n", {}, true, false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // Each pass writes the same file name again, so the rows must be loaded one after the other.
    auto r = config::LoadClientConfig(tmp.Write("c.ini", std::string("[common]\n") + c.section), false);
    ASSERT_TRUE(r) << r.error().What();
    // Vector equality includes order: HeartBeats is expected before NewWorkConns when both are on.
    EXPECT_EQ(r->common.Auth.AdditionalScopes, c.scopes) << c.section;
    EXPECT_EQ(r->common.Transport.TLS.Enable, c.tls) << c.section;  // false survives the completion
    EXPECT_EQ(r->common.Transport.TCPMux, c.tcp_mux) << c.section;
    // No row sets this key or login_fail_exit, so these two lines check the defaults, whatever
    // else the section holds.
    EXPECT_EQ(r->common.Transport.TLS.DisableCustomTLSFirstByte, true);
    EXPECT_EQ(r->common.LoginFailExit, true);
  }
}

// Loads keys that have no place in the new model and plugin types that have no options there, and
// checks that the load still succeeds and keeps the rest.
TEST(LegacyConversion, DroppedKeysAndPlugins) {
  TempDir tmp;
  // raw and tls use plugin types that get no options, one with a parameter and one without. edge
  // has a header key with nothing after its prefix, and secret spells out the default role.
  auto r = config::LoadClientConfig(tmp.Write("c.ini", R"([common]
log_way = file
log_file = /var/log/client.log
[raw]
plugin = http2http
plugin_local_addr = 127.0.0.1:80
[tls]
plugin = tls2raw
[edge]
plugin = https2http
plugin_local_addr = 127.0.0.1:80
plugin_header_ = dropped
plugin_header_X-From = 1
[secret]
type = stcp
role = server
sk = s
)"),
                                    false);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->common.Log.To, "/var/log/client.log");
  // No user is set, so the section names can be used for lookup as they stand. The map shares
  // ownership of the records with the result.
  std::map<std::string, std::shared_ptr<v1::ProxyConfigurer>> by_name;
  for (const auto& p : r->proxies) by_name[p->GetBaseConfig().Name] = p;

  // The type name is kept although no options are built, even for raw, whose plugin_local_addr is
  // given. A null Options is therefore a state that users of the model must expect.
  for (const char* name : {"raw", "tls"}) {
    const auto& plugin = by_name.at(name)->GetBaseConfig().Backend.Plugin;
    // Wrapping one side in std::string compares the text; two const char pointers would be
    // compared by address.
    EXPECT_EQ(plugin.Type, name == std::string("raw") ? "http2http" : "tls2raw");
    EXPECT_EQ(plugin.Options, nullptr) << name;
  }
  // The pointer refers into the record held by the map, and is checked before use because the
  // options could be of another type.
  const auto* edge = by_name.at("edge")->GetBaseConfig().Backend.Plugin.As<v1::HTTPS2HTTPPluginOptions>();
  ASSERT_NE(edge, nullptr);
  // One header is left of two keys: plugin_header_X-From gives X-From, while plugin_header_ would
  // give an empty name and is dropped.
  EXPECT_EQ(edge->RequestHeaders.Set, (v1::StringMap{{"X-From", "1"}}));
  EXPECT_EQ(edge->EnableHTTP2, true);  // left unset, then completed
  // The secret is a member of the STCP record, not of the base, so the cast also proves that type
  // = stcp produced the right class.
  const auto* secret = dynamic_cast<const v1::STCPProxyConfig*>(by_name.at("secret").get());
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->SecretKey, "s");
  // The section says role = server, which must not reach the new layout. The search covers the
  // whole JSON text, so no name or value in that section may contain "role" either.
  EXPECT_EQ(jsonx::Marshal(v1::TypedProxyConfig{"stcp", by_name.at("secret")}).find("role"), std::string::npos);

  // A plugin without options passes validation; only starting it fails.
  auto findings = v1::validation::ValidateAllClientConfig(&r->common, r->proxies, r->visitors);
  EXPECT_FALSE(findings.error) << findings.error->What();
}

// Calls the helper directly with full parameter names, as the INI proxy record stores them.
TEST(LegacyConversion, HeadersFromPluginParams) {
  // Of three entries one survives: plugin_header_X-A loses its prefix and becomes X-A, the bare
  // prefix has no header name, and plugin_local_addr is not a header.
  EXPECT_EQ(legacy::transformHeadersFromPluginParams(
                {{"plugin_header_", "x"}, {"plugin_header_X-A", "1"}, {"plugin_local_addr", "y"}}),
            (legacy::StringMap{{"X-A", "1"}}));
  // Parameters without any header key give an empty map, not an error.
  EXPECT_TRUE(legacy::transformHeadersFromPluginParams({{"plugin_user", "a"}}).empty());
}

// The older layout is a file format only: the admin program's own text
// never goes through its plain template pass.
TEST(LegacyConversion, AdminProgramTextIsNeverReadAsIni) {
  // Written to a file, this text would be rendered and read as INI. Given as text it must fail, so
  // a fallback to the older layout added to this entry point would break the test.
  auto r = config::LoadClientConfigFromText("[common]\nuser = {{ .Envs.HOME }}\n[ssh]\nlocal_port = 22\n");
  EXPECT_FALSE(r);
}

}  // namespace
