/*
 * Turns data-permission rules into store filters and joins them to a handler's query.
 * DataPermsElement() checks one rule's field and value and gives one element; DataPermsCondition()
 * wraps elements in $or and converts them to BSON. The resulting document travels in the request
 * context, where QueryWithDataPerms() picks it up. CheckDataPermsRule() runs the same path at save
 * time, so the editor refuses what a query would refuse.
 */
#include "tarnvale-admin-api/utils/data_perms.h"

#include <bson/bson.h>

#include <algorithm>
#include <array>
#include <vector>

#include "lib/http/router.h"

namespace tadmin::utils {
namespace {

using Json = nlohmann::ordered_json;

// The store refuses deeper documents anyway.
constexpr size_t kMaxDepth = 100;

// An allowlist: a key starting with "$" that is not here, such as $where or a nested $or, refuses
// the whole rule.
constexpr std::array<std::string_view, 11> kOperators = {"$eq", "$ne",  "$gt",     "$gte",   "$lt",     "$lte",
                                                         "$in", "$nin", "$exists", "$regex", "$options"};

// Checks one dot-separated part per pass. "a.b" yields "a" and then "b"; "a..b" fails on the empty
// middle part, and "a." on the empty last one.
std::expected<void, std::string> CheckField(std::string_view field) {
  if (field.empty()) return std::unexpected(std::string("the field is empty"));
  for (size_t start = 0;;) {
    const size_t dot = field.find('.', start);
    const std::string_view part = field.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.front() == '$' || part.find('\0') != std::string_view::npos)
      return std::unexpected("the field \"" + std::string(field) + "\" is not a plain field path");
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Walks the value without recursion: operators checked, numbers made doubles.
std::expected<void, std::string> CheckValue(Json& value) {
  // Holds pointers into the value being edited. They stay valid because the walk replaces numbers
  // in place and does not add or remove members. The top value has depth 1.
  std::vector<std::pair<Json*, size_t>> todo = {{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (depth > kMaxDepth) return std::unexpected(std::string("the value is nested too deeply"));
    if (v->is_number()) {
      *v = v->get<double>();
    } else if (v->is_object()) {
      for (auto& [key, member] : v->items()) {
        if (key.starts_with('$') && std::find(kOperators.begin(), kOperators.end(), key) == kOperators.end())
          return std::unexpected("the operator \"" + key + "\" is not allowed");
        todo.push_back({&member, depth + 1});
      }
    } else if (v->is_array()) {
      for (auto& e : *v) todo.push_back({&e, depth + 1});
    }
  }
  return {};
}

}  // namespace

// For example, field "dept" with value {"$in":[1,2]} gives {"dept":{"$in":[1.0,2.0]}}. Only a
// parse failure sets not_json; a bad field or operator leaves it false.
std::expected<Json, RuleRefusal> DataPermsElement(std::string_view field, std::string_view value) {
  if (auto f = CheckField(field); !f) return std::unexpected(RuleRefusal{false, f.error()});
  Json parsed;
  try {
    parsed = Json::parse(value);
  } catch (const Json::exception& e) {
    return std::unexpected(RuleRefusal{true, e.what()});
  }
  if (auto v = CheckValue(parsed); !v) return std::unexpected(RuleRefusal{false, v.error()});
  Json element = Json::object();
  element[std::string(field)] = std::move(parsed);
  return element;
}

std::expected<void, std::string> CheckDataPermsRule(std::string_view field, std::string_view value) {
  auto element = DataPermsElement(field, value);
  if (!element) return std::unexpected(element.error().text);
  // The conversion is tried as well, since a key can pass the operator check and still not fit in
  // BSON.
  if (auto doc = DataPermsCondition(Json::array({*element})); !doc) return std::unexpected(doc.error());
  return {};
}

std::expected<tv::mongo::Doc, std::string> DataPermsCondition(const Json& elements) {
  Json cond = Json::object();
  cond["$or"] = elements;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = Json::to_bson(cond);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Copies the bytes, so the local vector may go; null means the data is not a usable document.
  bson_t* doc = bson_new_from_data(bytes.data(), bytes.size());
  if (!doc) return std::unexpected(std::string("the condition is not a valid document"));
  return tv::mongo::Doc(doc);
}

// The pointer is borrowed from the document held in the context, so callers must not free it or
// keep it beyond the request.
const bson_t* DataPerms(const tv::http::Context& c) {
  const std::any* v = c.Value(kDataPerms);
  if (!v) return nullptr;
  const auto* doc = std::any_cast<std::shared_ptr<const tv::mongo::Doc>>(v);
  return doc && *doc ? (*doc)->get() : nullptr;
}

tv::mongo::Doc QueryWithDataPerms(tv::mongo::Doc query, const tv::http::Context& c) {
  const bson_t* cond = DataPerms(c);
  if (!cond) return query;
  bson_t* out = bson_new();
  bson_t list;
  // Query and condition stay separate $and members, so a field or $or present in both does not
  // clash. BSON arrays are documents keyed "0", "1" and so on. Both inputs are copied in.
  BSON_APPEND_ARRAY_BEGIN(out, "$and", &list);
  BSON_APPEND_DOCUMENT(&list, "0", query.get());
  BSON_APPEND_DOCUMENT(&list, "1", cond);
  bson_append_array_end(out, &list);
  return tv::mongo::Doc(out);
}

}  // namespace tadmin::utils
