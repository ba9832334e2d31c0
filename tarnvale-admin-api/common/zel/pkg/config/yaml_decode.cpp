/*
 * Parses YAML text and turns it into the JSON value tree for the client configuration, walking the
 * YAML nodes and the C++ configuration types side by side. The types matter because a plain scalar
 * is ambiguous: 123 or yes must stay text in a string field but become a number or a boolean
 * elsewhere. Guide picks the conversion for a type, records supply theirs through JsonFields,
 * unions through their type key, and Generic handles whatever no type describes. One Ctx travels
 * through the whole walk and keeps the first error, which is examined only once the walk is over.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/yaml_decode.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/text/ascii_case.h"

namespace tadmin::common::zel::pkg::config {

namespace {

namespace jsonx = util::jsonx;
namespace v1 = config::v1;
using jsonx::Value;

// Shared by the whole walk. Each place that sets the error first checks that none is present, so
// the earliest one is reported.
struct Ctx {
  bool strict;
  std::optional<std::string> error;
};

Value Null() { return Value{}; }

Value Text(std::string s) {
  Value v;
  v.kind = Value::Kind::kString;
  v.text = std::move(s);
  return v;
}

// The number is carried as text, so a large integer such as 18446744073709551615 loses no digits
// on the way through a double.
Value Number(std::string s) {
  Value v;
  v.kind = Value::Kind::kNumber;
  v.text = std::move(s);
  return v;
}

Value Bool(bool b) {
  Value v;
  v.kind = Value::Kind::kBool;
  v.boolean = b;
  return v;
}

// yaml-cpp gives quoted scalars the tag "!", which is how "yes" in quotes stays text while a bare
// yes becomes a boolean.
bool Quoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

// Accepts decimal, 0x, 0o, 0b and the old leading-zero octal form, and rewrites them in decimal:
// 0x1F gives 31, 017 gives 15, 1_000 gives 1000. Returns nothing when the text is no integer or
// exceeds 64 bits, so the caller can try other readings.
std::optional<Value> ResolveInt(std::string s) {
  std::erase(s, '_');
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) base = 16, d.remove_prefix(2);
  else if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) base = 8, d.remove_prefix(2);
  else if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) base = 2, d.remove_prefix(2);
  else if (d.size() > 1 && d[0] == '0') base = 8, d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  std::uint64_t u = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), u, base);
  // The whole text must be consumed, otherwise 12ab would pass as 12. Parsing as unsigned also
  // refuses a second sign, as in +-5.
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  // Negative zero is written as plain 0.
  return Number((neg && u != 0 ? "-" : "") + std::to_string(u));
}

// Checks the form only. A digit is needed on at least one side of the point, and an exponent needs
// digits: .5, 1. and 1e3 pass, while a lone point, 1e and 1.2.3 do not.
bool IsYamlFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = 0, frac = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
  }
  if (digits == 0 && frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t e = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++e;
    if (e == 0) return false;
  }
  return i == s.size();
}

// A scalar by the YAML 1.1 rules the configuration authors rely on.
Value ResolveScalar(const YAML::Node& n, Ctx& cx) {
  const std::string& s = n.Scalar();
  if (Quoted(n)) return Text(s);
  static const std::set<std::string> kNull = {"", "~", "null", "Null", "NULL"};
  static const std::set<std::string> kTrue = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const std::set<std::string> kFalse = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  if (kNull.contains(s)) return Null();
  if (kTrue.contains(s)) return Bool(true);
  if (kFalse.contains(s)) return Bool(false);
  // Integers must be tried before floats, since IsYamlFloat also accepts bare digits: 017 would
  // otherwise become 17 instead of 15. What ResolveInt refuses may still match below; 08 is no
  // octal number and ends up as 8.
  if (auto i = ResolveInt(s)) return *i;
  if (IsYamlFloat(s)) {
    double f = 0;
    std::string_view t = s;
    // std::from_chars does not accept a leading plus sign.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    std::from_chars(t.data(), t.data() + t.size(), f);
    char buf[64];
    // Writes the shortest text that reads back as the same double, so 1.50 becomes 1.5; 64 bytes
    // are ample for that form.
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return Number(std::string(buf, r.ptr));
  }
  static const std::set<std::string> kSpecial = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                 "-.INF", ".nan", ".NaN", ".NAN"};
  if (kSpecial.contains(s)) {
    // JSON has no notation for infinities or NaN. The null is only a placeholder that lets the
    // walk continue, as the recorded error makes the final result fail.
    if (!cx.error) cx.error = "json: unsupported value: " + s;
    return Null();
  }
  return Text(s);
}

using Convert = Value (*)(const YAML::Node&, Ctx&);

Value Generic(const YAML::Node& n, Ctx& cx);

// A quoted "<<" carries the tag "!" and is therefore an ordinary key.
bool IsMergeKey(const YAML::Node& k) { return k.IsScalar() && k.Scalar() == "<<" && k.Tag() != "!"; }

// The pairs of a mapping with its merge keys ("<<: *base") expanded: keys
// written in the mapping win over merged ones, earlier merged maps over later.
std::vector<std::pair<YAML::Node, YAML::Node>> Flatten(const YAML::Node& n) {
  std::vector<std::pair<YAML::Node, YAML::Node>> out;
  std::set<std::string> have;
  std::vector<YAML::Node> merges;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Merges are set aside until all written keys are known, so the position of "<<" does not
    // matter. With base {a: 1, b: 2}, the mapping {<<: *base, a: 3} yields a: 3, then b: 2.
    if (IsMergeKey(it->first)) {
      if (it->second.IsMap()) merges.push_back(it->second);
      if (it->second.IsSequence()) {
        for (const auto& m : it->second) {
          if (m.IsMap()) merges.push_back(m);
        }
      }
      continue;
    }
    if (it->first.IsScalar()) have.insert(it->first.Scalar());
    out.emplace_back(it->first, it->second);
  }
  for (const auto& m : merges) {
    // The recursion expands merge keys inside the merged map itself.
    for (auto& [k, v] : Flatten(m)) {
      if (k.IsScalar() && !have.insert(k.Scalar()).second) continue;
      out.emplace_back(k, v);
    }
  }
  return out;
}

// Keys of a mapping as texts; strict mode refuses a repeated one.
template <class F>
Value ConvertMap(const YAML::Node& n, Ctx& cx, F&& value_of) {
  Value obj;
  obj.kind = Value::Kind::kObject;
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // The check runs on the mapping as written, before Flatten, so overriding a merged key does
    // not count as a repetition. Marks count lines from zero, hence the + 1 in the message.
    if (IsMergeKey(it->first) || !it->first.IsScalar()) continue;
    if (cx.strict && !seen.insert(it->first.Scalar()).second && !cx.error) {
      cx.error = "yaml: unmarshal errors:\n  line " + std::to_string(it->first.Mark().line + 1) + ": key \"" +
                 it->first.Scalar() + "\" already set in map";
    }
  }
  for (const auto& [k, v] : Flatten(n)) {
    if (!k.IsScalar() && !cx.error) cx.error = "unsupported map key";
    std::string key = k.IsScalar() ? k.Scalar() : std::string();
    // A repeated key in non-strict mode is kept as a second member, in the written order.
    obj.members.emplace_back(key, value_of(key, v));
  }
  return obj;
}

Value Generic(const YAML::Node& n, Ctx& cx) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar: return ResolveScalar(n, cx);
    case YAML::NodeType::Sequence: {
      Value arr;
      arr.kind = Value::Kind::kArray;
      for (const auto& e : n) arr.items.push_back(Generic(e, cx));
      return arr;
    }
    case YAML::NodeType::Map:
      return ConvertMap(n, cx, [&](const std::string&, const YAML::Node& e) { return Generic(e, cx); });
    // Null and undefined nodes both become a JSON null; a key with no value is such a case.
    default: return Null();
  }
}

// The fallback for types without a specialisation, such as int and bool: the scalar's own look
// decides. Enable lets a whole family of types be matched by a condition, as done for records.
template <class T, class Enable = void>
struct Guide {
  static Value Run(const YAML::Node& n, Ctx& cx) { return Generic(n, cx); }
};

template <class T>
Value GuideOf(const YAML::Node& n, Ctx& cx) {
  return Guide<T>::Run(n, cx);
}

// Text fields take the scalar as written.
Value AsText(const YAML::Node& n, Ctx& cx) {
  if (!n.IsScalar()) return Generic(n, cx);
  Value r = ResolveScalar(n, cx);
  // Null must survive as null and not turn into the text "~" or "null". Other scalars keep their
  // spelling, so 0123 stays "0123" and yes stays "yes".
  if (r.kind == Value::Kind::kNull) return r;
  return Text(n.Scalar());
}

template <>
struct Guide<std::string> {
  static Value Run(const YAML::Node& n, Ctx& cx) { return AsText(n, cx); }
};

template <>
struct Guide<types::BandwidthQuantity> {
  static Value Run(const YAML::Node& n, Ctx& cx) { return AsText(n, cx); }
};

template <class T>
struct Guide<std::optional<T>> {
  static Value Run(const YAML::Node& n, Ctx& cx) { return GuideOf<T>(n, cx); }
};

template <class T>
struct Guide<std::vector<T>> {
  static Value Run(const YAML::Node& n, Ctx& cx) {
    // A value of the wrong shape is not refused here but converted by its own form, leaving the
    // mismatch to the decoder.
    if (!n.IsSequence()) return Generic(n, cx);
    Value arr;
    arr.kind = Value::Kind::kArray;
    for (const auto& e : n) arr.items.push_back(GuideOf<T>(e, cx));
    return arr;
  }
};

template <class T>
struct Guide<std::map<std::string, T>> {
  static Value Run(const YAML::Node& n, Ctx& cx) {
    if (!n.IsMap()) return Generic(n, cx);
    return ConvertMap(n, cx, [&](const std::string&, const YAML::Node& e) { return GuideOf<T>(e, cx); });
  }
};

// The slot tables are static, so key must view text that lives as long as the program, such as the
// literals in JsonFields.
struct Slot {
  std::string_view key;
  Convert convert;
};

// Stands in for the visitor that JsonFields expects, but uses only the type of each field and
// ignores its value. Inline descends into the base record, so inherited fields land in the same
// flat list.
struct SlotCollector {
  std::vector<Slot>& slots;
  template <class F>
  void operator()(std::string_view key, F&, unsigned = 0) {
    slots.push_back({key, &GuideOf<F>});
  }
  template <class B>
  void Inline(B& base) {
    B::JsonFields(base, *this);
  }
};

using tv::text::EqualsIgnoreCase;

// Exact name first, then without regard to case, as the decoder matches.
Convert FindSlot(const std::vector<Slot>& slots, std::string_view key) {
  for (const auto& s : slots) {
    if (s.key == key) return s.convert;
  }
  for (const auto& s : slots) {
    if (EqualsIgnoreCase(s.key, key)) return s.convert;
  }
  // An unknown key is still converted and stays in the tree rather than being dropped.
  return &Generic;
}

template <class T>
Value GuideRecord(const YAML::Node& n, Ctx& cx) {
  if (!n.IsMap()) return Generic(n, cx);
  // Built once per record type, at its first mapping. The dummy must not be const: F would then be
  // deduced as a const type and miss the specialisations, for example the one for std::string.
  static const std::vector<Slot> slots = [] {
    std::vector<Slot> s;
    T dummy{};
    SlotCollector c{s};
    T::JsonFields(dummy, c);
    return s;
  }();
  return ConvertMap(n, cx, [&](const std::string& key, const YAML::Node& e) { return FindSlot(slots, key)(e, cx); });
}

template <class T>
struct Guide<T, std::enable_if_t<jsonx::Record<T>>> {
  static Value Run(const YAML::Node& n, Ctx& cx) { return GuideRecord<T>(n, cx); }
};

// The `type` key of a union (last one wins, any letter case).
std::string TypeOf(const YAML::Node& n) {
  std::string type;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (it->first.IsScalar() && EqualsIgnoreCase(it->first.Scalar(), "type") && it->second.IsScalar()) {
      type = it->second.Scalar();
    }
  }
  return type;
}

// Chooses the record type by the type key, so the fields of that kind are converted with their
// proper types. An unknown type falls back to Generic, which keeps the entry so that decoding can
// name the bad type.
Value GuideUnion(const YAML::Node& n, Ctx& cx, const v1::detail::ByType<Convert>& kinds) {
  if (!n.IsMap()) return Generic(n, cx);
  auto it = kinds.find(TypeOf(n));
  if (it == kinds.end()) return Generic(n, cx);
  return it->second(n, cx);
}

// Built from the same kind lists that the configuration records declare, so a kind added there
// gets its guide without a change here.
template <class List>
v1::detail::ByType<Convert> GuidesOf(List kinds) {
  return v1::detail::TableByType<Convert>(kinds, []<class T>() { return &GuideRecord<T>; });
}

template <>
struct Guide<v1::TypedProxyConfig> {
  static Value Run(const YAML::Node& n, Ctx& cx) {
    static const auto kinds = GuidesOf(v1::ProxyKinds{});
    return GuideUnion(n, cx, kinds);
  }
};

template <>
struct Guide<v1::TypedVisitorConfig> {
  static Value Run(const YAML::Node& n, Ctx& cx) {
    static const auto kinds = GuidesOf(v1::VisitorKinds{});
    return GuideUnion(n, cx, kinds);
  }
};

template <>
struct Guide<v1::TypedClientPluginOptions> {
  static Value Run(const YAML::Node& n, Ctx& cx) {
    static const auto kinds = GuidesOf(v1::PluginKinds{});
    return GuideUnion(n, cx, kinds);
  }
};

}  // namespace

util::errors::Result<Value> YamlToJsonForClientConfig(std::string_view text, bool strict) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return util::errors::Fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  Ctx cx{strict, std::nullopt};
  Value v;
  // Walking the nodes can throw as well as loading them, so the conversion has its own handler.
  try {
    v = GuideOf<v1::ClientConfig>(root, cx);
  } catch (const YAML::Exception& e) {
    return util::errors::Fail("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  // The tree may contain placeholders when an error was recorded, so it is discarded instead of
  // returned.
  if (cx.error) return util::errors::Fail(*cx.error);
  return v;
}

}  // namespace tadmin::common::zel::pkg::config
