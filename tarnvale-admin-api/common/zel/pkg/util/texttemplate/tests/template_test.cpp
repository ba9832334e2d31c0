/*
 * Exercises the engine through Render and HtmlEscape, comparing complete outputs and complete
 * error messages. Tables of template texts run against one shared data record, so a new construct
 * usually needs just another row. Successful cases are rendered twice, without and with HTML
 * escaping. Registered functions have their own test, since they need a function map.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/template.h"

namespace tt = tadmin::common::zel::pkg::util::texttemplate;
namespace errors = tadmin::common::zel::pkg::util::errors;
using tt::Value;

namespace {

// Envs is a map while the root is a record, and the tests rely on the difference: the absent key
// .Envs.NOPE renders as a missing value, whereas the absent field .Nope is an error. Changing a
// value here affects the expected texts of several tables.
Value Data() {
  // AMP contains each of the six printable characters that HtmlEscape replaces, and EMPTY serves
  // as the false value that sends if and with to their else branch.
  Value::Map envs{{"HOME", Value::String("/home/ann")}, {"AMP", Value::String("a&b<c>'\"+")}, {"EMPTY", Value::String("")}};
  // The break and continue case needs this order: 6000 is printed, 6001 is skipped by continue,
  // and 6005 is greater than 6001 and ends the loop, which leaves "6000".
  Value::List ports{Value::Int(6000), Value::Int(6001), Value::Int(6005)};
  Value::List rows{
      Value::MakeRecord("main.Row", {{"Name", Value::String("web")}, {"Port", Value::Int(80)}}),
      Value::MakeRecord("main.Row", {{"Name", Value::String("ssh")}, {"Port", Value::Int(22)}}),
  };
  return Value::MakeRecord("config.Values", {{"Envs", Value::MakeMap(envs, "map[string]string")},
                                             {"Ports", Value::MakeList(ports, "[]int64")},
                                             {"Rows", Value::MakeList(rows, "[]main.Row")},
                                             {"On", Value::Bool(true)},
                                             {"Count", Value::Int(3)}});
}

struct Case {
  const char* name;
  const char* text;
  const char* plain;  // output without escaping
  // A null pointer makes the loop compare against plain, so rows spell out this text just where
  // the two outputs differ.
  const char* html;   // with HTML escaping; nullptr: same as plain
};

TEST(Template, RendersEachConstruct) {
  const Case cases[] = {
      {"no actions", "a = \"<b>\" & 'c'\n", "a = \"<b>\" & 'c'\n", nullptr},
      {"field path", "home = {{ .Envs.HOME }}", "home = /home/ann", nullptr},
      {"missing key", "[{{ .Envs.NOPE }}]", "[<no value>]", "[]"},
      {"missing key chain", "[{{ .Envs.NOPE.X }}]", "[<no value>]", "[]"},
      {"only action output escaped", "<{{ .Envs.AMP }}>", "<a&b<c>'\"+>", "<a&amp;b&lt;c&gt;&#39;&#34;&#43;>"},
      {"dot and with", "{{with .Envs}}{{.HOME}}{{end}}", "/home/ann", nullptr},
      {"with else", "{{with .Envs.EMPTY}}x{{else}}empty{{end}}", "empty", nullptr},
      {"if else if else", "{{if .Envs.EMPTY}}a{{else if .On}}b{{else}}c{{end}}", "b", nullptr},
      {"else with", "{{with .Envs.EMPTY}}a{{else with .Count}}{{.}}{{end}}", "3", nullptr},
      {"if false branch", "{{if not .On}}a{{else}}c{{end}}", "c", nullptr},
      {"range list", "{{range .Ports}}{{.}},{{end}}", "6000,6001,6005,", nullptr},
      {"range index and element", "{{range $i, $p := .Ports}}{{$i}}={{$p}} {{end}}", "0=6000 1=6001 2=6005 ", nullptr},
      {"range records", "{{range .Rows}}{{.Name}}:{{.Port}};{{end}}", "web:80;ssh:22;", nullptr},
      {"range map sorted", "{{range $k, $v := .Envs}}{{$k}} {{end}}", "AMP EMPTY HOME ", nullptr},
      {"range else", "{{range .Envs.NOPE}}x{{else}}none{{end}}", "none", nullptr},
      {"break and continue", "{{range .Ports}}{{if eq . 6001}}{{continue}}{{end}}{{if gt . 6001}}{{break}}{{end}}{{.}}{{end}}",
       "6000", nullptr},
      {"variables and assignment", "{{$x := .Count}}{{$x = 7}}{{$x}}-{{$.Envs.HOME}}", "7-/home/ann", nullptr},
      {"variable scoped to block", "{{$x := 1}}{{if .On}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21", nullptr},
      {"pipeline passes last argument", "{{ .Envs.HOME | printf \"%s/x\" }}", "/home/ann/x", nullptr},
      {"parenthesised", "{{ (index .Rows 1).Name }}", "ssh", nullptr},
      {"trim markers", "a  \n {{- .Count -}} \n  b", "a3b", nullptr},
      {"trim around comment", "x {{- /* note */ -}} y", "xy", nullptr},
      {"comment", "a{{/* gone\n over lines */}}b", "ab", nullptr},
      {"dash without blank is a number", "{{-3}}", "-3", nullptr},
      {"print value forms", "{{.Ports}} {{.Rows}} {{.On}}", "[6000 6001 6005] [{web 80} {ssh 22}] true", nullptr},
      {"builtins", "{{len .Ports}} {{index .Ports 2}} {{and 1 0}} {{or 0 \"z\"}} {{ne 1 2}} {{le 2 2}} {{lt \"a\" \"b\"}}",
       "3 6005 0 z true true true", nullptr},
      {"print and printf", "{{print 1 2 \"a\" 3}}|{{printf \"%05d|%-4s|%q|%x\" 42 \"ab\" \"q\" 255}}",
       "1 2a3|00042|ab  |\"q\"|ff", "1 2a3|00042|ab  |&#34;q&#34;|ff"},
      {"printf %q escapes as Go does", R"({{printf "%q" "\a\v\x01\u00a0\xff\u00e9"}})",
       R"("\a\v\x01\u00a0\xff)" "\xC3\xA9\"", R"(&#34;\a\v\x01\u00a0\xff)" "\xC3\xA9&#34;"},
      {"escaped literal strings", "{{\"tab\\there\"}}{{`raw\\n`}}", "tab\there" "raw\\n", nullptr},
      {"declaration prints nothing", "[{{$x := .Envs.AMP}}]", "[]", nullptr},
  };
  // The row name is added to each message because the rows share one test. A failed ASSERT leaves
  // the test and skips the remaining rows, while a failed EXPECT lets them run.
  for (const auto& c : cases) {
    auto plain = tt::Render("zel", c.text, Data());
    // Has to stop on failure, because the next check dereferences the result.
    ASSERT_TRUE(plain) << c.name << ": " << plain.error().What();
    EXPECT_EQ(*plain, c.plain) << c.name;
    auto html = tt::Render("zel", c.text, Data(), tt::Escaping::kHtml);
    ASSERT_TRUE(html) << c.name << ": " << html.error().What();
    EXPECT_EQ(*html, c.html ? c.html : c.plain) << c.name;
  }
}

// The zero byte is appended as a separate string, since a string built from a plain literal would
// end at it. It comes out as the three UTF-8 bytes of U+FFFD, and the characters behind it must
// pass unchanged.
TEST(Template, HtmlEscapeSet) {
  EXPECT_EQ(tt::HtmlEscape(std::string("<>&'\"+", 6) + std::string(1, '\0') + "=;#/"),
            "&lt;&gt;&amp;&#39;&#34;&#43;\xEF\xBF\xBD=;#/");
}

// Messages from parsing carry just the line, those from execution also a column counted from 0 and
// the failing piece of the template. The column can belong to an argument: in "{{ printf 5 }}" it
// is 10, where the 5 stands, not 3, where the command starts.
TEST(Template, Errors) {
  struct ErrCase {
    const char* text;
    const char* want;
  };
  const ErrCase cases[] = {
      {"{{ nope 1 }}", "template: zel:1: function \"nope\" not defined"},
      {"a\n{{ .Nope }}", "template: zel:2:3: executing \"zel\" at <.Nope>: can't evaluate field Nope in type config.Values"},
      {"{{ .Envs.HOME.X }}", "template: zel:1:3: executing \"zel\" at <.Envs.HOME.X>: can't evaluate field X in type string"},
      {"{{if .On}}x", "template: zel:1: unexpected EOF"},
      {"x{{end}}", "template: zel:1: unexpected {{end}}"},
      {"{{ .Count", "template: zel:1: unclosed action"},
      {"{{ $y }}", "template: zel:1: undefined variable \"$y\""},
      {"{{ \"abc }}", "template: zel:1: unterminated quoted string"},
      {"{{/* open }}", "template: zel:1: unclosed comment"},
      {"{{break}}", "template: zel:1: {{break}} outside {{range}}"},
      {"{{ len 1 2 }}", "template: zel:1:3: executing \"zel\" at <len 1 2>: wrong number of args for len: want 1 got 2"},
      {"{{ len .Count }}", "template: zel:1:3: executing \"zel\" at <len .Count>: error calling len: len of type int"},
      {"{{ printf 5 }}", "template: zel:1:10: executing \"zel\" at <printf 5>: wrong type for value; expected string; got int"},
      {"{{ range .On }}x{{end}}", "template: zel:1:0: executing \"zel\" at <range>: range can't iterate over true"},
      {"{{ .Count 1 }}", "template: zel:1:3: executing \"zel\" at <.Count 1>: Count is not a method but has arguments"},
  };
  for (const auto& c : cases) {
    auto r = tt::Render("zel", c.text, Data());
    // The check is inverted here, so the unexpected output can be printed when a text that should
    // fail renders after all.
    ASSERT_FALSE(r) << c.text << " gave " << *r;
    EXPECT_EQ(r.error().What(), c.want) << c.text;
  }
}

// Covers a function from the caller in both calling forms, and the way its own error text is
// wrapped with the place of the call.
TEST(Template, RegisteredFunctionsAndTheirFailures) {
  tt::FuncMap fns;
  // Declares a single string parameter and is not variadic; the body relies on that when it reads
  // a[0] without checking the size.
  fns["twice"] = tt::Function{{Value::Kind::kString}, false, [](const std::vector<Value>& a) -> errors::Result<Value> {
    if (a[0].AsString().empty()) return errors::Fail("empty text");
    return Value::String(a[0].AsString() + a[0].AsString());
  }};
  // In the second action the piped "c" becomes the sole argument, so both forms reach the function
  // with one string and give "abab" and "cc".
  auto ok = tt::Render("zel", "{{ twice \"ab\" }} {{ \"c\" | twice }}", Data(), tt::Escaping::kNone, fns);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(*ok, "abab cc");
  auto bad = tt::Render("zel", "x {{ twice \"\" }}", Data(), tt::Escaping::kNone, fns);
  ASSERT_FALSE(bad);
  // The column is 5 because "x {{ " takes up the offsets 0 to 4. The text returned by the function
  // comes last, after the name under which it was registered.
  EXPECT_EQ(bad.error().What(), "template: zel:1:5: executing \"zel\" at <twice \"\">: error calling twice: empty text");
}

}  // namespace
