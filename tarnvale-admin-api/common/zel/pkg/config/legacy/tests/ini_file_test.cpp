/*
 * Exercises the INI reader of the legacy package from raw text up to typed fields. Text goes
 * through IniFile::Load, which yields either an error with a line number or a set of sections;
 * Value then looks a key up and expands its references, and SectionReader converts what it finds
 * into C++ variables. The tables pin the dialect row by row, so a change to quoting, inheritance
 * or number parsing shows up as one named case. The free helpers for integers, booleans, lists and
 * prefixes are checked apart from any file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/config/legacy/ini_file.h"

namespace legacy = tadmin::common::zel::pkg::config::legacy;

namespace {

// One text, many lookups: each row names the line of the dialect it reads.
TEST(IniFile, Dialect) {
  // The raw string starts right at "top", with no section header before it, so the first keys
  // belong to the implicit DEFAULT section. The later [web] block must override port for the merge
  // rows below to mean anything.
  const char* text = R"(top = at the top
x = %(y)s
y = %(x)s
host = example.org
self = from default
; a comment
# another comment
[web]
local_ip = 127.0.0.1 # web
port: 80
use_encryption
quoted = "a b "
single = 'c'
half = "d
triple = """first
  second"""
back = `one
two`
joined = one \
   two
url = http://%(host)s:%(port)s/
selfref = x-%(self)s
unknown = %(nowhere)s and %(port)s
looping = %(x)s
raw_ref = %(port)s
[web.child]
own = yes
[web.child.grandchild]
Local_ip = case matters
[Common]
user = not common
[web]
port = 8080
)";
  auto ini = legacy::IniFile::Load(text);
  ASSERT_TRUE(ini) << ini.error().What();
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> want;
  };
  // The x and y pair shows that expansion is bounded: the first replacement of %(x)s gives %(y)s,
  // the second gives %(x)s again, so the expected %(y)s needs an odd number of steps. The
  // grandchild rows climb by dotted name, from web.child.grandchild to web.child to web, and its
  // own Local_ip does not answer for local_ip because keys are case sensitive.
  const Case cases[] = {
      {"DEFAULT", "top", "at the top"},
      {"web", "local_ip", "127.0.0.1 # web"},  // a mark after a value is part of it
      {"web", "port", "8080"},                 // the repeated section merged, later key wins
      {"web", "use_encryption", "true"},
      {"web", "quoted", "a b "},
      {"web", "single", "c"},
      {"web", "half", "\"d"},
      {"web", "triple", "first\n  second"},
      {"web", "back", "one\ntwo"},
      {"web", "joined", "one two"},
      {"web", "url", "http://example.org:8080/"},  // from DEFAULT and from the section
      {"web", "selfref", "x-from default"},
      {"web", "unknown", "%(nowhere)s and 8080"},
      {"web", "looping", "%(y)s"},  // stopped after the last replacement allowed
      {"web.child", "local_ip", "127.0.0.1 # web"},
      {"web.child.grandchild", "local_ip", "127.0.0.1 # web"},
      {"web.child.grandchild", "own", "yes"},
      {"web", "top", std::nullopt},  // DEFAULT serves references only
      {"Common", "user", "not common"},
  };
  for (const auto& c : cases) {
    const auto* s = ini->Find(c.section);
    ASSERT_NE(s, nullptr) << c.section;
    EXPECT_EQ(ini->Value(*s, c.key), c.want) << c.section << "." << c.key;
  }
  EXPECT_EQ(ini->Find("common"), nullptr);
  // The stored map keeps the text as written; references are expanded only when Value is called,
  // which is why url sees the later port 8080.
  EXPECT_EQ(ini->Find("web")->keys.at("raw_ref"), "%(port)s");
  std::vector<std::string> order;
  for (const auto& s : ini->Sections()) order.push_back(s.name);
  // Sections keep the order of first appearance, and the second [web] adds no new entry.
  EXPECT_EQ(order, (std::vector<std::string>{"DEFAULT", "web", "web.child", "web.child.grandchild", "Common"}));
}

TEST(IniFile, SyntaxErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"[common]\n[ssh\n", "line 2: unclosed section: [ssh"},
      {"[ ]\n", "line 1: empty section name"},
      {"[common]\n = 1\n", "line 2: a key without a name"},
      {"[a]\nv = \"\"\"open\nstill open\n", "line 2: the value of v has no closing \"\"\""},
      {"[a]\nv = `open\n", "line 2: the value of v has no closing `"},
  };
  for (const auto& c : cases) {
    auto ini = legacy::IniFile::Load(c.text);
    ASSERT_FALSE(ini) << c.text;
    EXPECT_EQ(ini.error().What(), c.want);
  }
}

TEST(IniFile, ValueForms) {
  struct IntCase {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // A leading zero does not mean octal: 0700 is 700, while 0o17 is 15 and 0x1B58 is 4096 + 2816 +
  // 80 + 8 = 7000. One past either end of the table's 64-bit maximum gives no value instead of
  // wrapping or clamping.
  const IntCase ints[] = {
      {"7000", 7000},  {"0700", 700},  {"0x1B58", 7000}, {"0o17", 15},    {"0b101", 5},
      {"-12", -12},    {"+3", 3},      {"0", 0},         {"12a", {}},     {"0x", {}},
      {"", {}},        {"1.5", {}},    {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},     {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ints) EXPECT_EQ(legacy::ParseIniInt(c.text), c.want) << c.text;

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    EXPECT_EQ(legacy::ParseIniBool(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    EXPECT_EQ(legacy::ParseIniBool(f), false) << f;
  }
  // Booleans match a fixed list of spellings, not any mix of case: y is true but Y is not.
  for (const char* bad : {"maybe", "Y", "tRUE", ""}) EXPECT_EQ(legacy::ParseIniBool(bad), std::nullopt) << bad;

  EXPECT_EQ(legacy::SplitIniList(" a, b ,c "), (std::vector<std::string>{"a", "b", "c"}));
  // A key equal to the prefix stays, under an empty name; metab lacks the underscore and is left
  // out.
  EXPECT_EQ(legacy::GetMapWithoutPrefix({{"meta_", "e"}, {"meta_a", "1"}, {"metab", "2"}, {"x", "3"}}, "meta_"),
            (legacy::StringMap{{"", "e"}, {"a", "1"}}));
}

// Values that do not convert leave the field as it was.
TEST(SectionReader, BadValuesLeaveDefaults) {
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold, so the int target keeps 7 while
  // the 64-bit target takes it. A key with an empty value also counts as nothing to set, but a
  // bare key such as "on" reads as true.
  auto ini = legacy::IniFile::Load("[s]\nflag = maybe\nport = 80x\nbig = 4294967296\nname =\nlist =\non\n");
  ASSERT_TRUE(ini);
  legacy::SectionReader r(*ini, *ini->Find("s"));
  bool flag = true;
  int port = 7;
  int big = 7;
  std::int64_t big64 = 0;
  std::string name = "keep";
  std::vector<std::string> list = {"keep"};
  bool on = false;
  r("flag", flag);
  r("port", port);
  r("big", big);
  r("big", big64);
  r("name", name);
  r("list", list);
  r("on", on);
  EXPECT_TRUE(flag);
  EXPECT_EQ(port, 7);
  EXPECT_EQ(big, 7);
  EXPECT_EQ(big64, 4294967296);
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
  EXPECT_TRUE(on);
}

}  // namespace
