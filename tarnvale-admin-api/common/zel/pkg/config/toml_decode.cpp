/*
 * Parses a text with toml++ and rebuilds the tree as JSON values, recursing through tables and
 * arrays. The two failures stay apart: a text that does not parse gives an empty optional, so a
 * caller can try another format, while a valid document holding a non-finite number gives an
 * error. That error starts as an exception deep in the recursion and is caught at the entry point.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/toml_decode.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string>

namespace tadmin::common::zel::pkg::config {

namespace {

namespace jsonx = util::jsonx;
using jsonx::Value;

// Carries the name of the offending number out of any nesting depth of Convert; TomlToJson catches
// it, so it does not leave this unit.
struct Unsupported {
  std::string what;
};

template <class T>
std::string Printed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

Value Convert(const toml::node& n) {
  Value v;
  if (const auto* t = n.as_table()) {
    v.kind = Value::Kind::kObject;
    for (const auto& [k, e] : *t) v.members.emplace_back(std::string(k.str()), Convert(e));
    std::sort(v.members.begin(), v.members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else if (const auto* a = n.as_array()) {
    v.kind = Value::Kind::kArray;
    for (const auto& e : *a) v.items.push_back(Convert(e));
  } else if (const auto* s = n.as_string()) {
    v.kind = Value::Kind::kString;
    v.text = s->get();
  } else if (const auto* i = n.as_integer()) {
    v.kind = Value::Kind::kNumber;
    v.text = std::to_string(i->get());
  } else if (const auto* f = n.as_floating_point()) {
    double d = f->get();
    if (!std::isfinite(d)) throw Unsupported{std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"};
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so 0.1 stays "0.1".
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    v.kind = Value::Kind::kNumber;
    v.text.assign(buf, r.ptr);
  } else if (const auto* b = n.as_boolean()) {
    v.kind = Value::Kind::kBool;
    v.boolean = b->get();
  } else if (const auto* d = n.as_date()) {
    // JSON has no date or time type, so these become strings in the form toml++ prints.
    v.kind = Value::Kind::kString;
    v.text = Printed(d->get());
  } else if (const auto* tm = n.as_time()) {
    v.kind = Value::Kind::kString;
    v.text = Printed(tm->get());
  } else if (const auto* dt = n.as_date_time()) {
    v.kind = Value::Kind::kString;
    v.text = Printed(dt->get());
  }
  return v;
}

}  // namespace

std::optional<util::errors::Result<Value>> TomlToJson(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  try {
    return util::errors::Result<Value>(Convert(table));
  } catch (const Unsupported& u) {
    return util::errors::Result<Value>(util::errors::Fail("json: unsupported value: " + u.what));
  }
}

}  // namespace tadmin::common::zel::pkg::config
