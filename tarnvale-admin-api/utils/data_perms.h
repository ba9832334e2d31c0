#pragma once
// Data-permission rules: the check of one rule (at save in the rule editor,
// and again before a stored rule reaches a query), the condition the
// data-permission step leaves in the request context, and the join of a
// handler's filter with it.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/mongo/session.h"

namespace tv::http {
class Context;
}

namespace tadmin::utils {

// Request-context key of the condition: a std::shared_ptr<const tv::mongo::Doc>
// holding {"$or": [{field: value}, ...]}.
inline constexpr const char* kDataPerms = "dataPerms";

struct RuleRefusal {
  bool not_json = false;  // the value text does not parse
  std::string text;       // what is wrong, for the editor's answer or a diagnostic line
};

// A rule is applied only when `field` is a plain field path (dot-separated
// names, none empty or starting with "$") and every operator (a key that
// starts with "$", at any depth of `value`) is one of $eq $ne $gt $gte $lt
// $lte $in $nin $exists $regex $options. Returns the condition element
// {field: value}, JSON numbers made doubles.
std::expected<nlohmann::ordered_json, RuleRefusal> DataPermsElement(std::string_view field, std::string_view value);

// For the rule editor at save: the reason a rule would be refused.
std::expected<void, std::string> CheckDataPermsRule(std::string_view field, std::string_view value);

// {"$or": elements} as a store document; the error when the store cannot
// hold it (a key with a NUL, say).
std::expected<tv::mongo::Doc, std::string> DataPermsCondition(const nlohmann::ordered_json& elements);

// The condition the data-permission step left; null when the route is not
// restricted.
const bson_t* DataPerms(const tv::http::Context& c);

// {"$and": [query, condition]} when the step left a condition, else the
// query itself.
tv::mongo::Doc QueryWithDataPerms(tv::mongo::Doc query, const tv::http::Context& c);

}  // namespace tadmin::utils
