#pragma once
// The drivers' unified test format's rules for matching an actual value
// against an expected one ($$unsetOrMatches, $$exists, $$type, numbers
// equal across types, extra fields allowed in root-level documents only).
#include <bson/bson.h>

#include <string>

namespace docstore::conformance {

// Empty when actual matches expected; otherwise where and why not.
// actual is null when the value is absent.
std::string MatchValue(const bson_value_t& expected, const bson_value_t* actual, bool root,
                       const std::string& where = "");

std::string Json(const bson_value_t& v);
std::string Json(const bson_t* doc);

}  // namespace docstore::conformance
