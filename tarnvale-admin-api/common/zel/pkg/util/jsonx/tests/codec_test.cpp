/*
 * Pins down the JSON text that jsonx::Marshal writes and the fields and error messages that
 * jsonx::Unmarshal produces. The sample records describe themselves through a static JsonFields
 * template, which hands a visitor the key, the member and an optional kOmitEmpty flag; the same
 * list serves both directions. Most checks are tables whose rows carry the input and the exact
 * expected result, so a change in wording, key order or escaping shows up as a failed row.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/codec.h"

#include <gtest/gtest.h>

namespace jsonx = tadmin::common::zel::pkg::util::jsonx;

namespace {

// Nested record with both fields omitted when empty, so a default one is written as {}. Its
// kJsonName appears in the error text for a fault inside it.
struct Inner {
  std::string Role;
  int Mode = 0;
  static constexpr std::string_view kJsonName = "Inner";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("role", s.Role, jsonx::kOmitEmpty);
    v("mode", s.Mode, jsonx::kOmitEmpty);
  }
};

// Embedded in Rec through Inline, so its "name" key appears among Rec's own keys and not in a
// nested object.
struct Base {
  std::string Name;
  static constexpr std::string_view kJsonName = "Base";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("name", s.Name, jsonx::kOmitEmpty);
  }
};

// Covers the field types under test in one record. The order of the calls in JsonFields, not that
// of the members, sets the order of the written keys, so the expected strings depend on it.
struct Rec {
  Base B;
  std::string Text;
  bool Flag = false;
  std::int64_t Big = 0;
  std::uint16_t Port = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  Inner In;
  std::optional<Inner> Opt;
  double Ratio = 0;
  std::string Plain;  // written even when empty
  static constexpr std::string_view kJsonName = "Rec";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v.Inline(s.B);
    v("text", s.Text, jsonx::kOmitEmpty);
    v("flag", s.Flag, jsonx::kOmitEmpty);
    v("big", s.Big, jsonx::kOmitEmpty);
    v("port", s.Port, jsonx::kOmitEmpty);
    v("list", s.List, jsonx::kOmitEmpty);
    v("map", s.Map, jsonx::kOmitEmpty);
    v("in", s.In, jsonx::kOmitEmpty);
    v("opt", s.Opt, jsonx::kOmitEmpty);
    v("ratio", s.Ratio, jsonx::kOmitEmpty);
    v("plain", s.Plain);
  }
};

TEST(JsonxMarshal, Table) {
  struct Case {
    const char* fault;
    Rec rec;
    const char* want;
  };
  Rec full;
  full.B.Name = "n";
  full.Text = "t";
  full.Flag = true;
  // Needs more than 32 bits, so narrowing on the way out would change the text.
  full.Big = -9000000000;
  full.Port = 65535;
  full.List = {"a", "b"};
  full.Map = {{"z", "1"}, {"a", "2"}, {"M", "3"}};
  full.In.Mode = 2;
  // An engaged optional counts as present even when its record is empty, hence "opt":{} in the
  // expected text, while the unset one in Rec{} leaves no key.
  full.Opt = Inner{};
  full.Ratio = 0.5;
  full.Plain = "p";
  Rec esc;
  esc.Text = "<a&b>\"\\\n\t\x01\u2028\xff";
  Rec tiny;
  // 1e-7 and 1e21 lie in the two ranges where Writer::Double switches to exponent form; the first
  // also checks that "e-07" is shortened to "e-7".
  tiny.Ratio = 1e-7;
  Rec huge;
  huge.Ratio = 1e21;
  Case cases[] = {
      {"empty values must be left out, records always written", Rec{}, R"({"in":{},"plain":""})"},
      {"declaration order, inline fields first, map keys sorted", full,
       R"({"name":"n","text":"t","flag":true,"big":-9000000000,"port":65535,"list":["a","b"],)"
       R"("map":{"M":"3","a":"2","z":"1"},"in":{"mode":2},"opt":{},"ratio":0.5,"plain":"p"})"},
      {"HTML characters, controls, U+2028 and invalid UTF-8 escaped", esc,
       R"({"text":"\u003ca\u0026b\u003e\"\\\n\t\u0001\u2028\ufffd","in":{},"plain":""})"},
      {"small floats in exponent form with a short exponent", tiny, R"({"in":{},"ratio":1e-7,"plain":""})"},
      {"large floats in exponent form", huge, R"({"in":{},"ratio":1e+21,"plain":""})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the fault text tells which rule
  // broke.
  for (const auto& c : cases) EXPECT_EQ(jsonx::Marshal(c.rec), c.want) << c.fault;
}

// Decodes into a record that already holds data, to show what is replaced and what is kept. Keys
// in another case still find their field, "NAME" even through the inlined Base; an unknown key is
// ignored without strict mode, and null is accepted for a bool.
TEST(JsonxUnmarshal, FieldsAndCase) {
  Rec r;
  r.Map = {{"keep", "k"}};
  r.Text = "before";
  // "Text" matches by folding and "text" exactly, yet both land in the same member, so the later
  // "y" replaces "x".
  ASSERT_TRUE(jsonx::Unmarshal(
      R"({"NAME":"n","Text":"x","text":"y","PORT":8,"list":["a"],"map":{"b":"c"},"in":{"ROLE":"r"},"opt":{"mode":3},"ratio":2.5,"unknown":1,"flag":null})",
      r));
  EXPECT_EQ(r.B.Name, "n");
  EXPECT_EQ(r.Text, "y") << "members apply in order, the last wins";
  EXPECT_EQ(r.Port, 8);
  EXPECT_EQ(r.List, std::vector<std::string>{"a"});
  EXPECT_EQ(r.Map.at("keep"), "k") << "decoding a map keeps existing entries";
  EXPECT_EQ(r.Map.at("b"), "c");
  EXPECT_EQ(r.In.Role, "r");
  ASSERT_TRUE(r.Opt);
  EXPECT_EQ(r.Opt->Mode, 3);
  EXPECT_EQ(r.Ratio, 2.5);
}

// Keeps one part of a document as a parsed Value, for content whose shape the record does not fix.
struct Holder {
  std::string Type;
  jsonx::Value Rest;
  static constexpr std::string_view kJsonName = "Holder";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("type", s.Type, jsonx::kOmitEmpty);
    v("rest", s.Rest, jsonx::kOmitEmpty);
  }
};

TEST(JsonxRaw, KeepsAPartAsWritten) {
  Holder h;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"type":"tcp","rest":{"b":[1.50,true,null],"a":"<"}})", h));
  EXPECT_EQ(jsonx::Marshal(h), R"({"type":"tcp","rest":{"b":[1.50,true,null],"a":"\u003c"}})")
      << "member order and number literals are kept";
  // A default Value is of kind kNull, which kOmitEmpty treats as empty, so no "rest" key is
  // written.
  EXPECT_EQ(jsonx::Marshal(Holder{"x", {}}), R"({"type":"x"})");
}

// Two keys that differ only in case, so a lookup by folding alone could not tell them apart.
struct TwoCase {
  std::string Lower, Upper;
  static constexpr std::string_view kJsonName = "TwoCase";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("ab", s.Lower);
    v("AB", s.Upper);
  }
};

// "AB" and "ab" go to their exact fields. "Ab" matches neither exactly and folds to the first one
// listed, so Lower goes from "l" to "f".
TEST(JsonxUnmarshal, ExactMatchPreferredOverFold) {
  TwoCase t;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"AB":"u","ab":"l","Ab":"f"})", t));
  EXPECT_EQ(t.Upper, "u");
  EXPECT_EQ(t.Lower, "f") << "a folded key goes to the first field that matches";
}

// Compares whole messages. Syntax errors come from the parser without a prefix; decoding errors
// start with "json: " and name the field path and type.
TEST(JsonxUnmarshal, Errors) {
  struct Case {
    const char* fault;
    const char* text;
    bool strict;
    const char* want;
  };
  Case cases[] = {
      {"empty input", "", false, "unexpected end of JSON input"},
      {"truncated object", R"({"text":"a")", false, "unexpected end of JSON input"},
      {"garbage", "x", false, "invalid character 'x' looking for beginning of value"},
      {"trailing data", "{} {}", false, "invalid character '{' after top-level value"},
      {"missing colon", R"({"a" 1})", false, "invalid character '1' after object key"},
      {"missing comma", R"({"a":1 "b":2})", false, "invalid character '\"' after object key:value pair"},
      {"bad literal", R"({"flag":tru})", false, "invalid character '}' in literal true (expecting 'e')"},
      {"raw control in string", "{\"text\":\"a\nb\"}", false, "invalid character '\\n' in string literal"},
      {"leading zero", R"({"port":01})", false, "invalid character '1' after object key:value pair"},
      {"unknown key in strict mode", R"({"remote_port":1})", true, R"(json: unknown field "remote_port")"},
      {"unknown nested key in strict mode", R"({"in":{"x":1}})", true, R"(json: unknown field "x")"},
      {"unknown key quoted as Go quotes it", R"({"a\u000b\u0007\u00a0":1})", true, R"(json: unknown field "a\v\a\u00a0")"},
      {"string into integer", R"({"port":"1"})", false,
       "json: cannot unmarshal string into field Rec.port of type uint16"},
      {"negative into unsigned", R"({"port":-1})", false,
       "json: cannot unmarshal number -1 into field Rec.port of type uint16"},
      {"out of range", R"({"port":65536})", false,
       "json: cannot unmarshal number 65536 into field Rec.port of type uint16"},
      {"fraction into integer", R"({"big":1.5})", false,
       "json: cannot unmarshal number 1.5 into field Rec.big of type int64"},
      {"nested path and innermost record", R"({"in":{"mode":true}})", false,
       "json: cannot unmarshal bool into field Inner.in.mode of type int"},
      {"object into list", R"({"list":{}})", false,
       "json: cannot unmarshal object into field Rec.list of type []string"},
      {"number inside list", R"({"list":["a",1]})", false,
       "json: cannot unmarshal number into field Rec.list of type string"},
      {"first error wins", R"({"text":1,"flag":"x"})", false,
       "json: cannot unmarshal number into field Rec.text of type string"},
      {"array at the top", "[]", false, "json: cannot unmarshal array into value of type Rec"},
  };
  // Every row starts from a fresh Rec, so no row sees values left by another. The ASSERT ends the
  // whole test if a bad input is accepted, because there would be no error to read.
  for (const auto& c : cases) {
    Rec r;
    auto res = jsonx::Unmarshal(c.text, r, {.strict = c.strict});
    ASSERT_FALSE(res) << c.fault;
    EXPECT_EQ(res.error().What(), c.want) << c.fault;
  }
}

// Expected values are spelled as UTF-8 bytes, so the check does not depend on the source encoding.
// The rows cover a two-byte character beside simple escapes, a surrogate pair joined into one
// four-byte character, a lone high surrogate, and a raw invalid byte; the last two become U+FFFD.
TEST(JsonxUnmarshal, StringEscapes) {
  struct Case {
    const char* text;
    std::string want;
  };
  Case cases[] = {
      {R"({"text":"\u00e9\/\b"})", "\xc3\xa9/\b"},
      {R"({"text":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {R"({"text":"\ud83dx"})", "\xef\xbf\xbdx"},
      {"{\"text\":\"\xff\"}", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Rec r;
    ASSERT_TRUE(jsonx::Unmarshal(c.text, r)) << c.text;
    EXPECT_EQ(r.Text, c.want) << c.text;
  }
}

}  // namespace
