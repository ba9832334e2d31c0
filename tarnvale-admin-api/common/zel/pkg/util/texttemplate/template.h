#pragma once
// A text template engine with the part of the Go template language that
// configuration texts use: {{ actions }} with field paths (.Envs.HOME),
// variables, pipelines, if / else if / else, with, range (with break and
// continue), trim markers {{- -}}, comments {{/* */}}, the usual builtins
// (and or not len index print printf println eq ne lt le gt ge) and
// functions registered by the caller.
//
// Escaping::kHtml escapes the printed result of every action for an HTML
// text context; literal text is copied unchanged, and an action that prints
// nothing, or a missing value, prints an empty text.
//
// Errors read like Go's: "template: <name>:<line>: <what>" when parsing,
// "template: <name>:<line>:<col>: executing "<name>" at <<node>>: <what>"
// when executing.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/tree.h"
#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/value.h"

namespace tadmin::common::zel::pkg::util::texttemplate {

enum class Escaping { kNone, kHtml };

struct Function {
  // Kinds of the parameters; kInvalid takes any value. With variadic, the
  // last kind applies to every further argument.
  std::vector<Value::Kind> params;
  bool variadic = false;
  std::function<errors::Result<Value>(const std::vector<Value>& args)> call;
};

using FuncMap = std::map<std::string, Function, std::less<>>;

class Template {
 public:
  explicit Template(std::string name, Escaping escaping = Escaping::kNone);

  // Before Parse: the parser refuses names it does not know.
  Template& Funcs(FuncMap funcs);
  errors::Result<void> Parse(std::string_view text);
  errors::Result<std::string> Execute(const Value& data) const;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  Escaping escaping_;
  FuncMap funcs_;
  std::string text_;
  tree::List root_;
};

// The HTML text-context escaping applied by Escaping::kHtml.
std::string HtmlEscape(std::string_view s);

// Parse and execute in one step.
errors::Result<std::string> Render(std::string name, std::string_view text, const Value& data,
                                   Escaping escaping = Escaping::kNone, FuncMap funcs = {});

namespace detail {
const FuncMap& Builtins();
// "name:line" and "name:line:col" for the byte offset pos of text.
std::string Location(std::string_view name, std::string_view text, std::size_t pos, bool with_col);
errors::Result<tree::List> ParseText(std::string_view name, std::string_view text, const FuncMap& funcs);
errors::Result<std::string> ExecuteTree(const Template& t, std::string_view text, const tree::List& root,
                                        const FuncMap& funcs, Escaping escaping, const Value& data);
}  // namespace detail

}  // namespace tadmin::common::zel::pkg::util::texttemplate
