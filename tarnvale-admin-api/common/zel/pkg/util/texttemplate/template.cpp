/*
 * Ties parsing and execution together behind one object. Parse turns the text into a tree using
 * the functions registered so far, and Execute hands that tree, the text and the functions to the
 * executor. Render runs these steps once for a single use.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/template.h"

namespace tadmin::common::zel::pkg::util::texttemplate {

Template::Template(std::string name, Escaping escaping) : name_(std::move(name)), escaping_(escaping) {}

Template& Template::Funcs(FuncMap funcs) {
  for (auto& [k, f] : funcs) funcs_[k] = std::move(f);
  return *this;
}

errors::Result<void> Template::Parse(std::string_view text) {
  auto root = detail::ParseText(name_, text, funcs_);
  // Returns before the members change, so a failed Parse leaves the previously parsed template in
  // place.
  if (!root) return std::unexpected(root.error());
  text_ = std::string(text);
  root_ = std::move(*root);
  return {};
}

errors::Result<std::string> Template::Execute(const Value& data) const {
  return detail::ExecuteTree(*this, text_, root_, funcs_, escaping_, data);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the ampersands of inserted entities are not escaped again.
  for (char c : s) {
    switch (c) {
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

errors::Result<std::string> Render(std::string name, std::string_view text, const Value& data, Escaping escaping,
                                   FuncMap funcs) {
  Template t(std::move(name), escaping);
  t.Funcs(std::move(funcs));
  if (auto p = t.Parse(text); !p) return std::unexpected(p.error());
  return t.Execute(data);
}

}  // namespace tadmin::common::zel::pkg::util::texttemplate
