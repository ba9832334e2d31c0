/*
 * Runs whole legacy client files through ParseClientConfig and checks the records or the exact
 * error that comes out. Each test writes its files into a TempDir and passes the path with an
 * explicit environment map, so results do not hang on the variables of the machine. A file is
 * rendered as a template, joined with its includes, read as INI, and then turned into common
 * settings, proxies and visitors, with range sections expanded into numbered ones. TempDir changes
 * the working directory of the process, so these tests must not run in parallel threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/config/legacy/parse.h"
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/tests/temp_dir.h"

namespace legacy = tadmin::common::zel::pkg::config::legacy;
using legacy::testing::TempDir;

namespace {

const legacy::Envs kEnvs = {{"HOME", "/home/ann"}, {"RELAY", "relay.example.com"}};

// Returns the keys in the map's own iteration order, so comparing the result checks both which
// records exist and how they are ordered.
std::vector<std::string> Keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// One file covers defaults, bad values, prefixes and filtering together. The start list leaves out
// "dropped" and web_0, so neither may appear among the proxies, although the range section
// produces both web_0 and web_1.
TEST(ParseClientConfig, Records) {
  TempDir tmp;
  std::string path = tmp.Write("client.ini", R"(
[common]
server_addr = {{ .Envs.RELAY }}
server_port = 0x1B58
user = alice
token = {{ .Envs.NOT_SET }}
pool_count = 0700
tcp_mux = maybe
login_fail_exit = off
start = ssh, web_1, vis, xv
meta_home = {{ .Envs.HOME }}
meta_raw = %(user)s
oidc_additional_audience = api

[ssh]
local_port = 22
remote_port = 6000
use_encryption
use_compression = maybe
local_ip = 127.0.0.1 # ssh
meta_owner = ops
bandwidth_limit = 1MB
plugin = socks5
plugin_user = a

[dropped]
type = udp

[range:web]
type = tcp
local_port = 8000-8001
remote_port = 9000, 9001
[vis]
role = visitor
type = stcp
server_name = ssh
[xv]
role = visitor
type = xtcp
max_retries_an_hour = -1
)");
  auto r = legacy::ParseClientConfig(path, kEnvs);
  ASSERT_TRUE(r) << r.error().What();
  const auto& c = r->common;
  EXPECT_EQ(c.ServerAddr, "relay.example.com");
  EXPECT_EQ(c.ServerPort, 7000);
  // A variable absent from the environment renders as this literal text; it neither fails the load
  // nor leaves the token empty.
  EXPECT_EQ(c.Token, "<no value>");
  EXPECT_EQ(c.PoolCount, 700);
  EXPECT_TRUE(c.TCPMux);          // a bad value keeps the default
  EXPECT_FALSE(c.LoginFailExit);
  EXPECT_TRUE(c.TLSEnable);
  EXPECT_EQ(c.Protocol, "tcp");
  // The meta_ prefix is cut from the names, and the values are taken unexpanded: %(user)s stays as
  // it is even though user is set in the same section.
  EXPECT_EQ(c.Metas, (legacy::StringMap{{"home", "/home/ann"}, {"raw", "%(user)s"}}));
  EXPECT_EQ(c.OidcAdditionalEndpointParams, (legacy::StringMap{{"audience", "api"}}));

  // Keyed under the user; the start list applies to the expanded names.
  EXPECT_EQ(Keys(r->proxies), (std::vector<std::string>{"alice.ssh", "alice.web_1"}));
  // The same start list filters visitors, so they have to be named in it too.
  EXPECT_EQ(Keys(r->visitors), (std::vector<std::string>{"alice.vis", "alice.xv"}));

  const auto& ssh = r->proxies.at("alice.ssh");
  // Only the map key carries the user prefix; the record itself keeps the name as written in the
  // section header.
  EXPECT_EQ(ssh.ProxyName, "ssh");
  // The [ssh] section gives no type, so tcp is the default.
  EXPECT_EQ(ssh.ProxyType, "tcp");
  EXPECT_EQ(ssh.RemotePort, 6000);
  EXPECT_TRUE(ssh.UseEncryption);
  EXPECT_FALSE(ssh.UseCompression);
  EXPECT_EQ(ssh.LocalSvr.LocalIP, "127.0.0.1 # ssh");
  EXPECT_EQ(ssh.Metas, (legacy::StringMap{{"owner", "ops"}}));
  // Units are binary: 1MB is 1024 * 1024 = 1048576 bytes.
  EXPECT_EQ(ssh.BandwidthLimit.Bytes(), 1048576);
  EXPECT_EQ(ssh.LocalSvr.Plugin, "socks5");
  // Plugin parameters keep their full key, unlike metas, and the plugin key itself is not among
  // them.
  EXPECT_EQ(ssh.LocalSvr.PluginParams, (legacy::StringMap{{"plugin_user", "a"}}));

  const auto& web1 = r->proxies.at("alice.web_1");
  EXPECT_EQ(web1.ProxyName, "web_1");
  // Index 1 picks the second number of each list: 8001 from "8000-8001" and 9001 from "9000,
  // 9001". A range and a comma list can be paired because both expand to two numbers.
  EXPECT_EQ(web1.LocalSvr.LocalPort, 8001);
  EXPECT_EQ(web1.RemotePort, 9001);

  const auto& vis = r->visitors.at("alice.vis");
  EXPECT_EQ(vis.ServerName, "ssh");
  EXPECT_EQ(vis.BindAddr, "127.0.0.1");
  const auto& xv = r->visitors.at("alice.xv");
  EXPECT_EQ(xv.Protocol, "quic");
  // The -1 in the file is not taken over; the record ends up with 8. The other values checked here
  // are defaults, as [xv] sets none of them.
  EXPECT_EQ(xv.MaxRetriesAnHour, 8);
  EXPECT_EQ(xv.MinRetryInterval, 90);
  EXPECT_EQ(xv.FallbackTimeoutMs, 1000);
}

// Three port pairs give web_0 to web_2, numbered from zero. No user is set, so the map keys have
// no prefix.
TEST(ParseClientConfig, RangeSections) {
  TempDir tmp;
  std::string path = tmp.Write("range.ini", R"([common]
[range:web]
type = tcp
local_ip = 10.0.0.1
local_port = 6000-6002
remote_port = 7000-7002
[web_1]
use_encryption = true
)");
  auto r = legacy::ParseClientConfig(path, {});
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(Keys(r->proxies), (std::vector<std::string>{"web_0", "web_1", "web_2"}));
  for (int i = 0; i < 3; ++i) {
    const auto& p = r->proxies.at("web_" + std::to_string(i));
    EXPECT_EQ(p.LocalSvr.LocalIP, "10.0.0.1");
    EXPECT_EQ(p.LocalSvr.LocalPort, 6000 + i);
    EXPECT_EQ(p.RemotePort, 7000 + i);
    EXPECT_EQ(p.UseEncryption, i == 1);  // an existing section of the name takes the range's keys
  }
}

TEST(ParseClientConfig, Failures) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Messages are compared in full, because their prefix tells which stage refused the file:
  // reading the INI text, rendering the template, checking the common section, expanding a range
  // or parsing one record. In the pairing case 6000-6002 gives three local ports against one
  // remote port, so nothing is expanded.
  const Case cases[] = {
      {"[ssh]\nlocal_port = 22\n", "invalid configuration file, not found [common] section"},
      {"[common]\n[ssh\n", "line 2: unclosed section: [ssh"},
      {"[common]\nserver_addr = {{ .Envs.X \n", "template: zel:2: unclosed action"},
      {"[common]\nheartbeat_interval = 30\nheartbeat_timeout = 10\n",
       "parse config error: invalid heartbeat_timeout, heartbeat_timeout is less than heartbeat_interval"},
      {"[common]\nprotocol = udp\n", "parse config error: invalid protocol"},
      {"[common]\nincludes = nodir/*.ini\n", "parse config error: include: directory of nodir/*.ini not exist"},
      {"[common]\n[ssh]\nrole = client\n", "proxy ssh role should be 'server' or 'visitor'"},
      {"[common]\n[p]\ntype = ftp\n", "failed to parse proxy p, err: invalid type [ftp]"},
      {"[common]\n[p]\nbandwidth_limit = 1GB\n", "failed to parse proxy p, err: unit not support"},
      {"[common]\n[v]\nrole = visitor\n", "failed to parse visitor v, err: type shouldn't be empty"},
      {"[common]\n[v]\nrole = visitor\ntype = tcp\n", "failed to parse visitor v, err: type [tcp] error"},
      {"[common]\n[range:web]\nlocal_port = 6000-6002\nremote_port = 7000\n",
       "failed to render template for proxy range:web: local ports number should be same with remote ports number"},
      {"[common]\n[range:web]\nlocal_port = 6000\n",
       "failed to render template for proxy range:web: local_port or remote_port is empty"},
      {"[common]\n[range:web]\nlocal_port = 60a0\nremote_port = 1\n",
       "failed to render template for proxy range:web: range number is invalid, strconv.ParseInt: parsing \"60a0\": "
       "invalid syntax"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // The same file name is reused for each row; Write truncates it, so no text of the previous
    // case remains.
    std::string path = tmp.Write("bad.ini", c.text);
    auto r = legacy::ParseClientConfig(path, {});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().What(), c.want) << c.text;
  }
  auto missing = legacy::ParseClientConfig((tmp.path() / "none.ini").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + (tmp.path() / "none.ini").string() + ": No such file or directory");
}

TEST(ParseClientConfig, TlsFileWarningsOnlyWhenTlsIsOff) {
  TempDir tmp;
  std::string path = tmp.Write("tls.ini", "[common]\ntls_enable = false\ntls_cert_file = c.pem\ntls_trusted_ca_file = ca\n");
  ::testing::internal::CaptureStdout();
  auto r = legacy::ParseClientConfig(path, {});
  // The captured output is fetched before any ASSERT, since an early return from the test would
  // leave stdout redirected.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(out,
            "WARNING! tls_cert_file is invalid when tls_enable is false\n"
            "WARNING! tls_trusted_ca_file is invalid when tls_enable is false\n");

  // TLS is on unless the file turns it off, so the same certificate key now gives no warning. The
  // certificate file is never created, which shows that parsing does not need it to exist.
  path = tmp.Write("tls.ini", "[common]\ntls_cert_file = c.pem\n");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(legacy::ParseClientConfig(path, {}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Included files follow the main text: keys above their first section land
// in the section before, and a section seen twice is one, later keys winning.
TEST(ParseClientConfig, IncludesInNameOrder) {
  TempDir tmp;
  std::string main = tmp.Write("main.ini", R"([common]
user = u
includes = conf.d/*.ini
[ssh]
local_port = 22
remote_port = 6000
[tail]
local_port = 1
)");
  // b.ini is written before a.ini on purpose: the order of reading must come from the names, not
  // from creation.
  tmp.Write("conf.d/b.ini", "[ssh]\nremote_port = 6022\n[b]\nlocal_port = {{ .Envs.PORT }}\n");
  // The first line has no section above it and so falls into [tail], the last section of the main
  // file, changing its local_port from 1 to 2. The user given here has no effect: the common
  // settings stay those of the main file.
  tmp.Write("conf.d/a.ini", "local_port = 2\n[common]\nuser = ignored\n[a]\nlocal_port = 3\n");
  tmp.Write("conf.d/c.txt", "[c]\nlocal_port = 4\n");
  // sub.ini matches the pattern but is a directory, so it is skipped and d.ini inside it is not
  // read.
  tmp.Write("conf.d/sub.ini/d.ini", "[d]\nlocal_port = 5\n");

  auto r = legacy::ParseClientConfig(main, {{"PORT", "8080"}});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->common.User, "u");
  EXPECT_EQ(Keys(r->proxies), (std::vector<std::string>{"u.a", "u.b", "u.ssh", "u.tail"}));
  EXPECT_EQ(r->proxies.at("u.tail").LocalSvr.LocalPort, 2);
  EXPECT_EQ(r->proxies.at("u.ssh").LocalSvr.LocalPort, 22);
  // Merging works key by key: b.ini replaces remote_port, while local_port 22 from the main file
  // survives.
  EXPECT_EQ(r->proxies.at("u.ssh").RemotePort, 6022);
  EXPECT_EQ(r->proxies.at("u.b").LocalSvr.LocalPort, 8080);

  tmp.Write("conf.d/e.ini", "[e]\nlocal_port = {{ end }}\n");
  // PORT is now missing as well, yet b.ini causes no failure; the error reported is the stray end
  // in e.ini, on its second line.
  auto bad = legacy::ParseClientConfig(main, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "getIncludeContents error: render extra config " +
                                    (tmp.path() / "conf.d/e.ini").string() + " error: template: zel:2: unexpected {{end}}");
}

}  // namespace
