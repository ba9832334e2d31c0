/*
 * The tests follow the loader from its inner steps outward: template rendering on plain strings,
 * decoding one text into a v1::ClientConfig, detecting the legacy INI layout, and then whole loads
 * with includes, the start filter and name completion. Tests that need files create a TempDir
 * first, which also moves the working directory of the whole process, so relative include patterns
 * resolve inside it until the object dies. Many tests are tables of an input and its expected
 * result, and failures are pinned by their message, so a change of wording in the loader shows up
 * here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/config/load.h"
#include "tarnvale-admin-api/common/zel/pkg/config/template.h"

namespace config = tadmin::common::zel::pkg::config;
namespace v1 = tadmin::common::zel::pkg::config::v1;
namespace fs = std::filesystem;

namespace {

// A temporary folder that is also the working directory, as includes are
// resolved against the working directory.
class TempDir {
 public:
  // The previous working directory is stored before the switch, because afterwards it could no
  // longer be asked for and the destructor needs it to go back.
  TempDir() {
    char tmpl[] = "/tmp/tv-config-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the name has to sit in a writable array
    // and not in a string literal. The path copies the finished name and outlives the array.
    dir_ = mkdtemp(tmpl);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  // The process must leave the folder before it is deleted; otherwise it would stand in a removed
  // directory and the next current_path() query would fail.
  ~TempDir() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Creates the parent folders, so a test can name a nested file directly. The result is an
  // absolute path, which is also the form expected in the include error messages.
  std::string Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a loader can open it.
    std::ofstream(p) << text;
    return p.string();
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  fs::path old_;
};

// Escaping applies to action output and not to literal text: the comment with & and < comes back
// as it was, while the same characters from MIX become entities. The range "6000-6002,6005" yields
// 6000, 6001, 6002 and 6005, hence four proxy blocks, and the dashes in the delimiters trim the
// white space next to them. The pair function joins its lists by position, giving (1,10) and
// (2,11).
TEST(RenderWithTemplate, Table) {
  config::Values values{{{"HOME", "/home/ann"}, {"MIX", "a&b<c"}}};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"serverAddr = \"x\" # a & b < c\n", "serverAddr = \"x\" # a & b < c\n"},
      {"home = \"{{ .Envs.HOME }}\"", "home = \"/home/ann\""},
      {"v = \"{{ .Envs.MIX }}\"", "v = \"a&amp;b&lt;c\""},
      {"v = \"{{ .Envs.NOT_SET }}\"", "v = \"\""},
      {"{{- range $p := parseNumberRange \"6000-6002,6005\" }}[[proxies]]\nremotePort = {{ $p }}\n{{ end -}}",
       "[[proxies]]\nremotePort = 6000\n[[proxies]]\nremotePort = 6001\n[[proxies]]\nremotePort = 6002\n"
       "[[proxies]]\nremotePort = 6005\n"},
      {"{{ range parseNumberRangePair \"1-2\" \"10-11\" }}({{ .First }},{{ .Second }}){{ end }}", "(1,10)(2,11)"},
  };
  for (const auto& c : cases) {
    auto r = config::RenderWithTemplate(c.text, values);
    ASSERT_TRUE(r) << c.text << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Position 1:3 counts columns from zero: three characters precede the function name. The quoted
// action is cut after 20 characters, which is why the long function name appears without its
// arguments. A descending range is refused and not counted downward, and three numbers against two
// cannot be paired. An unknown function is reported without a column or the "executing" part.
TEST(RenderWithTemplate, FunctionFailures) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{{ parseNumberRange \"6002-6000\" }}",
       "template: zel:1:3: executing \"zel\" at <parseNumberRange \"60...>: error calling parseNumberRange: range "
       "number is invalid"},
      {"{{ parseNumberRange \"60a0\" }}",
       "template: zel:1:3: executing \"zel\" at <parseNumberRange \"60...>: error calling parseNumberRange: range "
       "number is invalid, strconv.ParseInt: parsing \"60a0\": invalid syntax"},
      {"{{ parseNumberRangePair \"1-3\" \"10-11\" }}",
       "template: zel:1:3: executing \"zel\" at <parseNumberRangePair...>: error calling parseNumberRangePair: first "
       "and second range numbers are not in pairs"},
      {"{{ env \"HOME\" }}", "template: zel:1: function \"env\" not defined"},
  };
  for (const auto& c : cases) {
    auto r = config::RenderWithTemplate(c.text, config::Values{});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().What(), c.want);
  }
}

TEST(RenderWithTemplate, SeesTheEnvironmentOfTheStart) {
  const char* home = std::getenv("HOME");
  // Without HOME there is no captured value to compare with, and the null pointer must not be used
  // as text further down.
  if (!home) GTEST_SKIP() << "HOME is not set";
  // Set after the program started, so the captured environment cannot hold it and the part after
  // the bar must render as nothing.
  setenv("TV_CONFIG_LATE_VARIABLE", "late", 1);
  auto r = config::RenderWithTemplate("{{ .Envs.HOME }}|{{ .Envs.TV_CONFIG_LATE_VARIABLE }}", config::GetValues());
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, config::RenderWithTemplate(home, {}).value() + "|");
}

// One configuration in the three syntaxes; a plain YAML 123 stays the text
// the name field wants.
TEST(LoadConfigure, SameModelFromTomlJsonAndYaml) {
  // The dotted keys metadatas.token and transport.bandwidthLimit build nested tables, the same
  // shape as the nested objects in the other two texts.
  const char* toml = R"(
serverAddr = "relay.example.com"
serverPort = 7000
user = "p1"
metadatas.token = "t0k"
start = ["123", "ssh"]
[transport]
tcpMux = false
poolCount = 2
[[proxies]]
name = "123"
type = "tcp"
localPort = 22
remotePort = 6000
transport.bandwidthLimit = "1MB"
[[visitors]]
name = "v"
type = "stcp"
serverName = "secret"
bindPort = 9000
)";
  // Blanks and a line break stand before the brace on purpose: detecting JSON has to look past
  // leading white space.
  const char* json = " \n {\"serverAddr\":\"relay.example.com\",\"serverPort\":7000,\"user\":\"p1\","
                     "\"metadatas\":{\"token\":\"t0k\"},\"start\":[\"123\",\"ssh\"],"
                     "\"transport\":{\"tcpMux\":false,\"poolCount\":2},"
                     "\"proxies\":[{\"name\":\"123\",\"type\":\"tcp\",\"localPort\":22,\"remotePort\":6000,"
                     "\"transport\":{\"bandwidthLimit\":\"1MB\"}}],"
                     "\"visitors\":[{\"name\":\"v\",\"type\":\"stcp\",\"serverName\":\"secret\",\"bindPort\":9000}]}";
  const char* yaml = R"(
serverAddr: relay.example.com
serverPort: 7000
user: p1
metadatas:
  token: t0k
start: [123, ssh]
transport:
  tcpMux: false
  poolCount: 2
proxies:
  - name: 123
    type: tcp
    localPort: 22
    remotePort: 6000
    transport:
      bandwidthLimit: 1MB
visitors:
  - name: v
    type: stcp
    serverName: secret
    bindPort: 9000
)";
  v1::ClientConfig from_toml, from_json, from_yaml;
  // The load inside the message is evaluated only if the assertion fails, so on success from_toml
  // is filled once.
  ASSERT_TRUE(config::LoadConfigure(toml, from_toml, true)) << config::LoadConfigure(toml, from_toml, true).error().What();
  auto j = config::LoadConfigure(json, from_json, true);
  ASSERT_TRUE(j) << j.error().What();
  auto y = config::LoadConfigure(yaml, from_yaml, true);
  ASSERT_TRUE(y) << y.error().What();
  // These checks pin the TOML result to concrete values first; the two comparisons at the end then
  // carry them over to JSON and YAML. Without them, three equally wrong models would pass.
  EXPECT_EQ(from_toml.Common.ServerAddr, "relay.example.com");
  EXPECT_EQ(from_toml.Common.ServerPort, 7000);
  EXPECT_EQ(from_toml.Common.Metadatas.at("token"), "t0k");
  // The optional separates an explicit false from a key that was left out, so the setting must
  // arrive as present and false.
  EXPECT_EQ(from_toml.Common.Transport.TCPMux, std::optional<bool>(false));
  ASSERT_EQ(from_toml.Proxies.size(), 1u);
  EXPECT_EQ(from_toml.Proxies[0].Config->GetBaseConfig().Name, "123");
  EXPECT_EQ(from_toml.Proxies[0].Config->GetBaseConfig().Transport.BandwidthLimit.Bytes(), 1048576);
  ASSERT_EQ(from_toml.Visitors.size(), 1u);
  EXPECT_TRUE(from_toml == from_json);
  EXPECT_TRUE(from_toml == from_yaml);
}

// Every proxy kind is read from YAML by its own record's fields: plain 123
// in a text field of the base or of the kind stays text (read by another
// record it would be a number, or an unknown field under strict reading).
TEST(LoadConfigure, YamlReadsEachProxyKindByItsRecord) {
  struct Case {
    std::string_view type, field;
  };
  // The list type is spelled out because a braced list of braced pairs has no type that the loop
  // could deduce.
  for (const Case& c : std::initializer_list<Case>{{v1::kProxyTypeTCP, "localIP"},
                                                   {v1::kProxyTypeUDP, "localIP"},
                                                   {v1::kProxyTypeTCPMux, "multiplexer"},
                                                   {v1::kProxyTypeHTTP, "hostHeaderRewrite"},
                                                   {v1::kProxyTypeHTTPS, "subdomain"},
                                                   {v1::kProxyTypeSTCP, "secretKey"},
                                                   {v1::kProxyTypeXTCP, "secretKey"},
                                                   {v1::kProxyTypeSUDP, "secretKey"}}) {
    std::string yaml = "proxies:\n  - name: 123\n    type: " + std::string(c.type) + "\n    " + std::string(c.field) +
                       ": 456\n";
    // The JSON text quotes both values and serves as the reference: the unquoted 123 and 456 of
    // the YAML text must give an equal model.
    std::string json = "{\"proxies\":[{\"name\":\"123\",\"type\":\"" + std::string(c.type) + "\",\"" +
                       std::string(c.field) + "\":\"456\"}]}";
    v1::ClientConfig from_yaml, from_json;
    auto y = config::LoadConfigure(yaml, from_yaml, true);
    ASSERT_TRUE(y) << c.type << ": " << y.error().What();
    ASSERT_TRUE(config::LoadConfigure(json, from_json, true)) << c.type;
    ASSERT_EQ(from_yaml.Proxies.size(), 1u) << c.type;
    EXPECT_EQ(from_yaml.Proxies[0].Type, c.type);
    EXPECT_TRUE(from_yaml == from_json) << c.type;
  }
}

// A text that fails as TOML gets a second reading as YAML. With a repeated key, the two assignment
// lines become one plain YAML string, hence the complaint about a string where an object was
// wanted. A text that is valid TOML but has a wrong type reports that error directly, without the
// YAML prefix. A quoted number is refused for a number field in both formats.
TEST(LoadConfigure, FormatDetectionAndDecoderErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* error_prefix;  // nullptr: loads
    const char* server_addr;
  };
  const Case cases[] = {
      {"empty text", "", nullptr, ""},
      {"only comments", "# nothing here\n", nullptr, ""},
      {"toml", "serverAddr = \"a\"", nullptr, "a"},
      {"json after blanks", "  \n\t{\"serverAddr\": \"b\"}", nullptr, "b"},
      {"yaml", "serverAddr: c\nserverPort: 7001\n", nullptr, "c"},
      {"keys in any letter case", "SERVERADDR = \"d\"", nullptr, "d"},
      {"toml repeated key falls through to yaml", "serverAddr = \"a\"\nserverAddr = \"b\"\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal string into value", nullptr},
      {"broken yaml", "serverAddr: [a,\n", "error converting YAML to JSON: yaml: line", nullptr},
      {"bad json", "{\"serverAddr\": }", "", nullptr},
      {"toml type error", "serverPort = \"7000\"",
       "json: cannot unmarshal string into field ClientConfig.serverPort of type int", nullptr},
      {"yaml quoted number for a number field", "serverPort: \"7000\"\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal string into field "
       "ClientConfig.serverPort of type int",
       nullptr},
  };
  for (const auto& c : cases) {
    v1::ClientConfig cfg;
    auto r = config::LoadConfigure(c.text, cfg, false);
    // Rows that must load end here; in the failing rows server_addr is null and must not reach the
    // comparison.
    if (!c.error_prefix) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().What();
      EXPECT_EQ(cfg.Common.ServerAddr, c.server_addr) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the rest of the message is left open.
    EXPECT_EQ(r.error().What().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error().What();
  }
}

// Every text is loaded twice and must pass leniently and fail strictly, which shows that
// strictness alone causes the failure. The repeated YAML key is caught while converting to JSON,
// the unknown keys later while decoding.
TEST(LoadConfigure, StrictNamesTheUnknownField) {
  struct Case {
    const char* name;
    const char* text;
    const char* strict_error;
  };
  const Case cases[] = {
      {"toml top level", "serverAddr = \"a\"\nbogus = 1\n", "json: unknown field \"bogus\""},
      {"json in a proxy", "{\"proxies\":[{\"name\":\"a\",\"type\":\"tcp\",\"extra\":true}]}",
       "unmarshal ProxyConfig error: json: unknown field \"extra\""},
      {"yaml top level", "serverAddr: a\nbogus: 1\n",
       "error unmarshaling JSON: while decoding JSON: json: unknown field \"bogus\""},
      {"yaml repeated key", "serverAddr: a\nserverAddr: b\n",
       "error converting YAML to JSON: yaml: unmarshal errors:\n  line 2: key \"serverAddr\" already set in map"},
  };
  for (const auto& c : cases) {
    v1::ClientConfig lenient;
    auto ok = config::LoadConfigure(c.text, lenient, false);
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().What();
    // A fresh object keeps values of the lenient load out of the strict one.
    v1::ClientConfig strict;
    auto bad = config::LoadConfigure(c.text, strict, true);
    ASSERT_FALSE(bad) << c.name;
    // The message is searched and not compared whole, so the expected text may sit inside a
    // wrapping prefix.
    EXPECT_NE(bad.error().What().find(c.strict_error), std::string::npos) << c.name << ": " << bad.error().What();
  }
  // In lenient mode a repeated YAML key is no error and the later line wins, so "b" replaces "a".
  v1::ClientConfig last;
  ASSERT_TRUE(config::LoadConfigure("serverAddr: a\nserverAddr: b\n", last, false));
  EXPECT_EQ(last.Common.ServerAddr, "b");
}

// Shared proxy settings through an anchor and a merge key: the merged keys
// arrive, keys written in place win, and strict mode accepts the form.
TEST(LoadConfigure, YamlMergeKeys) {
  // The first proxy takes type, address and port 80 from the anchor; the second takes type and
  // address but keeps its own port 8080. The key base exists just to carry the anchor, which
  // lenient loading ignores.
  const char* yaml = R"(
base: &base
  type: tcp
  localIP: 10.0.0.1
  localPort: 80
proxies:
  - <<: *base
    name: web
  - <<: *base
    name: alt
    localPort: 8080
)";
  v1::ClientConfig lenient;
  auto r = config::LoadConfigure(yaml, lenient, false);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(lenient.Proxies.size(), 2u);
  const auto& web = lenient.Proxies[0].Config->GetBaseConfig();
  const auto& alt = lenient.Proxies[1].Config->GetBaseConfig();
  EXPECT_EQ(web.Type, "tcp");
  EXPECT_EQ(web.Backend.LocalIP, "10.0.0.1");
  EXPECT_EQ(web.Backend.LocalPort, 80);
  EXPECT_EQ(alt.Backend.LocalPort, 8080);
  v1::ClientConfig strict;
  auto s = config::LoadConfigure(yaml, strict, true);
  ASSERT_FALSE(s);  // `base` is no field of the document
  EXPECT_NE(s.error().What().find("unknown field \"base\""), std::string::npos) << s.error().What();
}

// The verdict needs a text that parses as INI and has a section named common. A colon works as a
// separator like the equals sign, and one unclosed section header turns the answer to false even
// though common is there.
TEST(DetectLegacyINIFormat, Table) {
  struct Case {
    const char* text;
    bool legacy;
  };
  const Case cases[] = {
      {"[common]\nserver_addr = 1.2.3.4\nserver_port: 7000\n; note\n[ssh]\nlocal_port = 22\n", true},
      {"[common]\nserverAddr = \"x\"\n", true},  // a TOML table named common reads as INI too
      {"serverAddr = \"x\"\n[transport]\npoolCount = 1\n", false},
      {"[common]\nuse_encryption\n", true},  // a key alone on its line is a switch
      {"[common]\n[ssh\n", false},            // not INI: an unclosed section
      {"serverAddr: x\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::DetectLegacyINIFormat(c.text), c.legacy) << c.text;
  // A file that cannot be read answers false and raises no error, so false alone does not prove
  // that the file exists.
  EXPECT_FALSE(config::DetectLegacyINIFormatFromFile("/nonexistent/tv-config.ini"));
}

// The main file's own entries come first, followed by those of the included files in name order.
// Includes contribute proxies and visitors, while their common settings, such as user, are
// dropped.
TEST(LoadClientConfig, IncludesByPatternInNameOrder) {
  TempDir tmp;
  std::string main = tmp.Write("main.toml", R"(
user = "u"
includes = ["conf.d/*.toml", "empty.d/*.toml"]
[[proxies]]
name = "main"
type = "tcp"
localPort = 1
)");
  // Written before a.toml, so creation order differs from the name order that is expected below.
  tmp.Write("conf.d/b.toml", "user = \"ignored\"\n[[proxies]]\nname = \"b\"\ntype = \"udp\"\nlocalPort = 3\n");
  tmp.Write("conf.d/a.toml",
            "[[visitors]]\nname = \"va\"\ntype = \"stcp\"\nserverName = \"s\"\n"
            "[[proxies]]\nname = \"a\"\ntype = \"tcp\"\nlocalPort = 2\n");
  // Lies in the right folder but does not match *.toml, so proxy c must not appear.
  tmp.Write("conf.d/c.yaml", "proxies:\n  - name: c\n    type: tcp\n");
  // Makes a directory whose name matches the pattern. It must be passed over, and the file inside
  // it must not be loaded.
  tmp.Write("conf.d/dir.toml/x.toml", "[[proxies]]\nname = \"x\"\ntype = \"tcp\"\n");
  // An existing folder without matches is accepted; a folder that does not exist is an error, as
  // the next test shows.
  fs::create_directories(tmp.path() / "empty.d");

  // Starts as true so that the later false can only have been written by the loader.
  bool legacy = true;
  auto r = config::LoadClientConfig(main, true, &legacy);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(legacy);
  std::vector<std::string> names;
  for (const auto& p : r->proxies) names.push_back(p->GetBaseConfig().Name);
  // The prefix u comes from the main file; had the user of b.toml counted, the last name would
  // differ.
  EXPECT_EQ(names, (std::vector<std::string>{"u.main", "u.a", "u.b"}));
  ASSERT_EQ(r->visitors.size(), 1u);
  EXPECT_EQ(r->visitors[0]->GetBaseConfig().Name, "u.va");
  EXPECT_EQ(r->common.User, "u");
}

// Three ways an include can fail: its folder is absent, a matched file does not decode, or a
// matched file has an unknown field under strict loading.
TEST(LoadClientConfig, IncludeFailures) {
  TempDir tmp;
  std::string missing = tmp.Write("missing.toml", "includes = [\"nodir/*.toml\"]\n");
  auto r = config::LoadClientConfig(missing, false);
  ASSERT_FALSE(r);
  // The pattern was relative, yet the message carries the absolute folder, resolved against the
  // working directory that TempDir set.
  EXPECT_EQ(r.error().What(), "stat " + (tmp.path() / "nodir").string() + ": no such file or directory");

  std::string bad = tmp.Write("bad.toml", "includes = [\"inc/*.toml\"]\n");
  std::string inc = tmp.Write("inc/one.toml", "[[proxies]]\nname = \"p\"\ntype = \"nosuch\"\n");
  r = config::LoadClientConfig(bad, false);
  ASSERT_FALSE(r);
  // The path of the included file is put in front of the decoder's message, so the reader learns
  // which of several files is at fault.
  EXPECT_EQ(r.error().What(), "load additional config from " + inc + " error: unknown proxy type: nosuch");

  // Includes load with the same strictness as the main file.
  std::string strict = tmp.Write("strict.toml", "includes = [\"st/*.toml\"]\n");
  tmp.Write("st/one.toml", "[[proxies]]\nname = \"p\"\ntype = \"tcp\"\nextra = 1\n");
  // The same pair of files loads or fails depending on the flag; the unknown field extra is in the
  // included file, not in the main one.
  EXPECT_TRUE(config::LoadClientConfig(strict, false));
  EXPECT_FALSE(config::LoadClientConfig(strict, true));
}

TEST(LoadClientConfig, StartFilterThenCompletionOnce) {
  TempDir tmp;
  // The start list uses the bare names web and vis and selects from proxies and visitors alike.
  // Filtering must therefore run before completion adds the user prefix: "p1.web" would no longer
  // match "web".
  std::string path = tmp.Write("c.yaml", R"(
user: p1
start: [web, vis]
proxies:
  - {name: web, type: tcp, localPort: 80}
  - {name: ssh, type: tcp, localPort: 22}
visitors:
  - {name: vis, type: stcp, serverName: web}
  - {name: other, type: xtcp, serverName: ssh}
)");
  auto r = config::LoadClientConfig(path, true);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_EQ(r->proxies.size(), 1u);
  // A single prefix shows that completion ran once; a second run would give "p1.p1.web".
  EXPECT_EQ(r->proxies[0]->GetBaseConfig().Name, "p1.web");
  // The text sets no localIP, so this value comes from completion.
  EXPECT_EQ(r->proxies[0]->GetBaseConfig().Backend.LocalIP, "127.0.0.1");
  ASSERT_EQ(r->visitors.size(), 1u);
  EXPECT_EQ(r->visitors[0]->GetBaseConfig().Name, "p1.vis");
  // The server name gets the prefix as well, because the proxy it refers to is itself completed to
  // p1.web.
  EXPECT_EQ(r->visitors[0]->GetBaseConfig().ServerName, "p1.web");
  EXPECT_EQ(r->common.ServerPort, 7000);  // the common part is completed too
}

// The layout is reported whether or not the INI file loads.
TEST(LoadClientConfig, LegacyLayoutIsReported) {
  TempDir tmp;
  std::string path = tmp.Write("old.ini", "[common]\nuser = u\n[ssh]\nlocal_port = 22\n");
  // Set to false before each load, so a true afterwards comes from the loader.
  bool legacy = false;
  auto r = config::LoadClientConfig(path, true, &legacy);
  EXPECT_TRUE(legacy);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->legacy_format);
  ASSERT_EQ(r->proxies.size(), 1u);
  // The section name becomes the proxy name and gets the user prefix, as in the newer formats.
  EXPECT_EQ(r->proxies[0]->GetBaseConfig().Name, "u.ssh");
  EXPECT_EQ(r->proxies[0]->GetBaseConfig().Backend.LocalPort, 22);

  // A legacy file with a value that is refused. The failed result carries no configuration, so the
  // out parameter is what still tells the caller the layout.
  path = tmp.Write("bad.ini", "[common]\nprotocol = udp\n");
  legacy = false;
  r = config::LoadClientConfig(path, false, &legacy);
  EXPECT_TRUE(legacy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "parse config error: invalid protocol");
}

// What the admin program hands over: TOML lines behind two tabs, a name
// with an escaped brace, includes that are never loaded, and no strictness.
TEST(LoadClientConfigFromText, AdminProgramText) {
  const char* text =
      "\n\t\tserverAddr = \"relay.example.com\""
      "\n\t\tserverPort = 7000"
      "\n\t\tuser=\"prod-1\""
      "\n\t\tmetadatas.token = \"tok\""
      "\n\t\tincludes = [\"/nonexistent/*.toml\"]"
      "\n\t\tunknownKey = 1"
      "\n\t\t[[proxies]]"
      "\n\t\tname = \"web\\u007B\\u007B\""
      "\n\t\ttype = \"tcp\""
      "\n\t\tlocalIP = \"10.0.0.5\""
      "\n\t\tlocalPort = 80"
      "\n\t\tremotePort = 6080"
      "\n\t\ttransport.bandwidthLimit = \"333KB\""
      "\n\t\t[[proxies]]"
      "\n\t\tname = \"{{ \"a&b\" }}\""
      "\n\t\ttype = \"udp\""
      "\n\t\tlocalPort = 53"
      "\n\t\t";
  auto r = config::LoadClientConfigFromText(text);
  // Success here already proves two points: the include folder does not exist and unknownKey is no
  // field, yet neither stops the load.
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->common.Metadatas.at("token"), "tok");
  ASSERT_EQ(r->proxies.size(), 2u);
  const auto& web = r->proxies[0]->GetBaseConfig();
  EXPECT_EQ(web.Name, "prod-1.web{{");
  EXPECT_EQ(web.Backend.LocalIP, "10.0.0.5");
  // 333KB is 333 times 1024, that is 340992 bytes.
  EXPECT_EQ(web.Transport.BandwidthLimit.Bytes(), 333 * 1024);
  EXPECT_EQ(r->proxies[1]->GetBaseConfig().Name, "prod-1.a&amp;b");
}

}  // namespace
