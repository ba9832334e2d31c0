// Every body format read within the nesting limit, whatever the input's
// depth, and YAML aliases within their budget.
#include "lib/bind/bind.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tv::bind {
namespace {

// Takes acl as raw JSON, so a body can nest to any depth under it without the record having to
// describe that shape.
struct Input {
  static constexpr const char* kTypeName = "Input";
  std::string username;
  nlohmann::json acl;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("username", r.username);
    v.Json("acl", r.acl);
  }
};

// Joins n copies of s; n = 0 gives an empty text. The size is reserved once, as some callers ask
// for 150000 copies.
std::string Times(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Bodies whose "acl" member holds n arrays inside each other.
std::string JsonAcl(size_t n) { return R"({"username":"u","acl":)" + Times("[", n) + Times("]", n) + "}"; }
// A map of two entries: username, then acl as n one-element arrays around a nil. The literal is
// split before "acl" because its first letters are hex digits and would be read as part of the
// \xa3 escape.
std::string MsgpackAcl(size_t n) { return "\x82\xa8username\xa1u\xa3" "acl" + Times("\x91", n) + "\xc0"; }
// The same with n one-entry maps, each under the key "m", and without a username.
std::string MsgpackMaps(size_t n) { return "\x81\xa3" "acl" + Times("\x81\xa1m", n) + "\xc0"; }
std::string YamlFlow(size_t n) { return "username: u\nacl: " + Times("[", n) + Times("]", n) + "\n"; }
// Each level is indented two spaces more than the one above, so the body grows with the square of
// n: 200 levels take about 40 KB, 150000 would take over 22 GB. Use it only near the limit.
std::string YamlBlock(size_t n) {
  std::string out = "username: u\nacl:\n";
  for (size_t i = 1; i <= n; ++i) out += std::string(2 * i, ' ') + "m:\n";
  return out;
}
std::string TomlAcl(size_t n) { return "username = 'u'\nacl = " + Times("[", n) + Times("]", n) + "\n"; }
// The header names acl and comps - 1 tables below it. comps must be at least 1, or the unsigned
// subtraction wraps around.
std::string TomlHeader(size_t comps) { return "username = 'u'\n[acl" + Times(".m", comps - 1) + "]\nx = 1\n"; }
// The last component holds the number, so the root and the comps - 1 tables make comps levels: 200
// is at the limit and 201 is one past. comps must be at least 1 here too.
std::string TomlDotted(size_t comps) { return "username = 'u'\nacl" + Times(".m", comps - 1) + " = 1\n"; }
// The dotted key m.m makes every inline table add two levels rather than one.
std::string TomlInline(size_t n) { return "username = 'u'\nacl = " + Times("{m.m = ", n) + "1" + Times("}", n) + "\n"; }
std::string Xml(size_t n) { return "<r><username>u</username>" + Times("<m>", n) + Times("</m>", n) + "</r>"; }

// n doublings of an alias: 2^(n+1) leaves from a few hundred bytes.
std::string YamlBomb(int n) {
  // Each line lists the one before it twice, such as "a1: &a1 [*a0,*a0]". The lines go upwards
  // from a0 because an alias can only refer to an anchor that came earlier.
  std::string out = "username: u\na0: &a0 [x, x]\n";
  for (int i = 1; i <= n; ++i)
    out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ",*a" +
           std::to_string(i - 1) + "]\n";
  return out;
}

TEST(BindLimits, NestingAtAndPastTheLimit) {
  const std::string deep = "nesting deeper than 200 levels";
  // 750 times the limit, so a decoder that used a stack frame per level before refusing would risk
  // running out of stack.
  const size_t kHuge = 150000;
  struct Case {
    const char* what;
    const char* type;
    std::string body;
    bool refused;
  } cases[] = {
      // The record is one level; its "acl" member adds the rest.
      {"json at the limit", "application/json", JsonAcl(199), false},
      {"json one past", "application/json", JsonAcl(200), true},
      {"json arrays of a raw member", "application/json", JsonAcl(kHuge), true},
      {"json objects", "application/json", R"({"acl":)" + Times(R"({"m":)", kHuge) + "1" + Times("}", kHuge) + "}",
       true},
      {"msgpack at the limit", "application/msgpack", MsgpackAcl(199), false},
      {"msgpack one past", "application/msgpack", MsgpackAcl(200), true},
      {"msgpack one-element arrays", "application/msgpack", MsgpackAcl(kHuge), true},
      {"msgpack one-entry maps", "application/x-msgpack", MsgpackMaps(kHuge), true},
      {"yaml flow at the limit", "application/x-yaml", YamlFlow(199), false},
      {"yaml flow one past", "application/x-yaml", YamlFlow(200), true},
      {"yaml flow", "application/x-yaml", YamlFlow(kHuge), true},
      {"yaml block at the limit", "application/x-yaml", YamlBlock(199), false},
      {"yaml block one past", "application/x-yaml", YamlBlock(200), true},
      {"toml arrays at the limit", "application/toml", TomlAcl(199), false},
      {"toml arrays one past", "application/toml", TomlAcl(200), true},
      {"toml table header", "application/toml", TomlHeader(kHuge), true},
      {"toml short table header", "application/toml", TomlHeader(3), false},
      {"toml dotted key at the limit", "application/toml", TomlDotted(200), false},
      {"toml dotted key one past", "application/toml", TomlDotted(201), true},
      {"toml dotted key", "application/toml", TomlDotted(kHuge), true},
      {"toml dotted keys in inline tables", "application/toml", TomlInline(kHuge), true},
      {"xml at the limit", "application/xml", Xml(198), false},
      {"xml one past", "text/xml", Xml(201), true},
      {"xml", "application/xml", Xml(kHuge), true},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message. A failed ASSERT leaves the whole test, so the
    // cases after it do not run.
    SCOPED_TRACE(c.what);
    Input in;
    auto e = BindRequest(in, {"POST", c.type, "", c.body});
    if (c.refused) {
      ASSERT_TRUE(e.has_value());
      // Only a part of the error is compared, which leaves each decoder free to put its own words
      // around the shared text.
      EXPECT_NE(e->find(deep), std::string::npos) << *e;
    } else {
      ASSERT_EQ(e.value_or(""), "");
      EXPECT_EQ(in.username, "u");
    }
  }
  // The JSON-only binding and the plain readers share the limit.
  Input in;
  // Here the error must be exactly the limit text, with nothing around it.
  EXPECT_EQ(BindJsonBody(in, JsonAcl(kHuge)).value_or(""), deep);
  nlohmann::json tree;
  EXPECT_EQ(ParseJson(Times("[", kHuge), &tree).value_or(""), deep);
  EXPECT_EQ(ParseMsgpack(Times("\x91", kHuge) + "\xc0", &tree).value_or(""), deep);
  // A form has no nesting: the brackets are the value's text.
  auto e = BindRequest(in, {"POST", "application/x-www-form-urlencoded", "", "acl=" + Times("%5B", kHuge)});
  EXPECT_EQ(e.value_or(""), "");
  // Each "%5B" decodes to "[", and the field receives them as one JSON string instead of parsing
  // them as arrays.
  EXPECT_EQ(in.acl, Times("[", kHuge));
}

TEST(BindLimits, YamlAliases) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // a part of it; empty: accepted
  } cases[] = {
      {"22 doublings in a few hundred bytes", YamlBomb(22), "aliases expand past 1048576 bytes"},
      {"a few doublings", YamlBomb(4), ""},
      {"an alias of a map", "username: u\nbase: &b {m: 1}\nacl: [*b, *b]\n", ""},
      {"an alias inside its own anchor", "username: u\nacl: &a [*a]\n", "alias of an unfinished anchor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Source src;
    // Calls the decoder alone, so that the tree can be looked at directly without a record in
    // between.
    auto e = Decode({"POST", "application/x-yaml", "", c.body}, &src);
    if (c.error.empty()) {
      ASSERT_EQ(e.value_or(""), "");
      // Indexing a non-const object inserts null for a missing key, so a lost username shows up as
      // a failed comparison.
      EXPECT_EQ(src.tree["username"], "u");
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_NE(e->find(c.error), std::string::npos) << *e;
    }
  }
  // One Source serves the three decodes below, so each of them has to replace the tree left by the
  // one before.
  Source src;
  ASSERT_FALSE(Decode({"POST", "application/x-yaml", "", "username: u\nbase: &b {m: 1}\nacl: [*b, *b]\n"}, &src));
  // Each alias stands in the tree as a full copy of the anchored map.
  EXPECT_EQ(src.tree["acl"], nlohmann::json::parse(R"([{"m":1},{"m":1}])"));
  // Keys are the text as written, an alias of a scalar included.
  ASSERT_FALSE(Decode({"POST", "application/x-yaml", "", "username: &n u\n01: a\nTrue: b\n*n : c\n"}, &src));
  // "01" and "True" stay as written and do not turn into 1 and true. Comparing the whole tree also
  // shows any key left over from the previous decode.
  EXPECT_EQ(src.tree, nlohmann::json::parse(R"({"username":"u","01":"a","True":"b","u":"c"})"));
  ASSERT_FALSE(Decode({"POST", "application/x-yaml", "", YamlBomb(4)}, &src));
  const std::string a4 = src.tree["a4"].dump();
  // a0 holds two leaves and each of the four steps doubles them: 2, 4, 8, 16, 32. The tree has
  // only arrays below a4, so no key can add an x to the count.
  EXPECT_EQ(std::count(a4.begin(), a4.end(), 'x'), 32) << a4;
}

}  // namespace
}  // namespace tv::bind
