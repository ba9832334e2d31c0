// The runner's matching rules: a lax rule here would let server faults pass.
#include "tests/docstore_conformance/unified_match.h"

#include <gtest/gtest.h>

namespace docstore::conformance {
namespace {

// Both sides hold the JSON text of a single value, which may be a bare number or null and need not
// be a document.
struct MatchCase {
  const char* expected;
  const char* actual;  // nullptr: the value is absent
  bool root;
  bool matches;
};

class UnifiedMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(UnifiedMatch, FollowsTheFormatRules) {
  const auto& c = GetParam();
  bson_error_t err;
  // The parser needs a document at the top, so the value is wrapped: 1 becomes {"v": 1}, and the
  // iterator then finds "v" again.
  std::string e = std::string(R"({"v": )") + c.expected + "}";
  // Length -1 makes the parser read up to the terminating NUL, which std::string::data() provides.
  bson_t* expected = bson_new_from_json(reinterpret_cast<const uint8_t*>(e.data()), -1, &err);
  ASSERT_NE(expected, nullptr) << err.message;
  bson_t* actual = nullptr;
  bson_iter_t ei, ai;
  bson_iter_init_find(&ei, expected, "v");
  // Stays null for an absent value, which differs from a JSON null: that one parses to a real
  // value of null type.
  const bson_value_t* av = nullptr;
  if (c.actual) {
    std::string a = std::string(R"({"v": )") + c.actual + "}";
    actual = bson_new_from_json(reinterpret_cast<const uint8_t*>(a.data()), -1, &err);
    ASSERT_NE(actual, nullptr) << err.message;
    bson_iter_init_find(&ai, actual, "v");
    // The pointer refers to storage in ai and the parsed document, so both must live until
    // MatchValue returns.
    av = bson_iter_value(&ai);
  }
  std::string why = MatchValue(*bson_iter_value(&ei), av, c.root);
  EXPECT_EQ(why.empty(), c.matches) << c.expected << " vs " << (c.actual ? c.actual : "absent") << ": " << why;
  bson_destroy(expected);
  if (actual) bson_destroy(actual);
}

// Some pairs differ only in root: {"a": 1} against {"a": 1, "b": 2} passes at root level and fails
// below it. The extra "y" inside "a" fails even with root true, since fields are matched as
// nested, while the array case passes because elements inherit root.
INSTANTIATE_TEST_SUITE_P(
    Rules, UnifiedMatch,
    ::testing::Values(
        MatchCase{"1", R"({"$numberLong": "1"})", true, true},
        MatchCase{"1", "1.0", true, true},
        MatchCase{"1", "2", true, false},
        MatchCase{"1", R"("1")", true, false},
        MatchCase{R"({"a": 1})", R"({"a": 1, "b": 2})", true, true},
        MatchCase{R"({"a": 1})", R"({"a": 1, "b": 2})", false, false},
        MatchCase{R"({"a": {"x": 1}})", R"({"a": {"x": 1, "y": 2}})", true, false},
        MatchCase{R"([{"a": 1}])", R"([{"a": 1, "b": 2}])", true, true},
        MatchCase{R"([{"a": 1}])", R"([{"a": 1}, {"a": 2}])", true, false},
        MatchCase{R"([1, 2])", R"([2, 1])", true, false},
        MatchCase{R"({"a": 1})", R"({"b": 1})", true, false},
        MatchCase{R"({"$$unsetOrMatches": 2})", nullptr, true, true},
        MatchCase{R"({"$$unsetOrMatches": 2})", "3", true, false},
        MatchCase{R"({"a": {"$$unsetOrMatches": 2}})", R"({})", false, true},
        MatchCase{R"({"a": {"$$exists": false}})", R"({"a": 1})", true, false},
        MatchCase{R"({"a": {"$$exists": true}})", R"({"a": 1})", false, true},
        MatchCase{R"({"$$type": ["int", "long"]})", R"({"$numberLong": "5"})", true, true},
        MatchCase{R"({"$$type": "string"})", "5", true, false},
        MatchCase{"null", "null", true, true},
        MatchCase{"null", nullptr, true, false}));

}  // namespace
}  // namespace docstore::conformance
