/*
 * Pins down the total order of BSON values and the byte strings that stand for it. kOrder lists
 * values in ascending groups, and the ValueOrder tests compare each pair of rows once through
 * CompareValues and once through the keys from AppendKeyString, in both directions. The tests at
 * the end cover keys made of several fields and the lookup of values by dotted path.
 */
#include "docstore/engine/engine.h"
#include "docstore/engine/tests/bson_json.h"

#include <gtest/gtest.h>

namespace docstore {
namespace {

using testing::FirstValue;
using testing::Json;

// Values in ascending order; rows with the same group number are equal.
struct Ordered {
  // Only the order and equality of these numbers matter, not the distance between them.
  int group;
  const char* value;
};

// Groups 14 to 18 sit where doubles lose integers: 2^53 + 1 exists only as a 64-bit integer, and
// the largest one, 2^63 - 1, must stay below the double 2^63. Comparing after conversion to double
// would merge 14 with 15 and 17 with 18.
const Ordered kOrder[] = {
    {0, R"({"$minKey": 1})"},
    {1, "null"},
    {2, R"({"$numberDouble": "NaN"})"},
    {3, R"({"$numberDouble": "-Infinity"})"},
    {4, R"({"$numberLong": "-9223372036854775808"})"},
    {5, "-2.5"},
    {6, "-2"},
    {6, R"({"$numberLong": "-2"})"},
    {6, "-2.0"},
    {7, "-0.5"},
    {8, "0"},
    {8, "-0.0"},
    {8, R"({"$numberDecimal": "0"})"},
    {9, R"({"$numberDouble": "4.9e-324"})"},
    {10, "1"},
    {10, "1.0"},
    {10, R"({"$numberLong": "1"})"},
    {10, R"({"$numberDecimal": "1.0"})"},
    {11, "1.5"},
    {12, "2147483647"},
    {13, R"({"$numberLong": "2147483648"})"},
    {14, "9007199254740992.0"},
    {14, R"({"$numberLong": "9007199254740992"})"},
    {15, R"({"$numberLong": "9007199254740993"})"},
    {16, "9007199254740994.0"},
    {17, R"({"$numberLong": "9223372036854775807"})"},
    {18, "9223372036854775808.0"},
    {19, R"({"$numberDouble": "Infinity"})"},
    {20, R"("")"},
    {21, R"("A")"},
    {22, R"("a")"},
    {23, R"("a\u0000")"},
    {24, R"("ab")"},
    {25, R"("b")"},
    {26, "{}"},
    {27, R"({"a": 1})"},
    {28, R"({"a": 1, "b": 1})"},
    {29, R"({"a": 2})"},
    {30, R"({"b": 0})"},
    {31, R"({"a": "x"})"},  // an element's type counts before its name
    {32, "[]"},
    {33, "[1]"},
    {34, "[1, 2]"},
    {35, "[2]"},
    {36, R"({"$binary": {"base64": "", "subType": "00"}})"},
    {37, R"({"$binary": {"base64": "AQ==", "subType": "00"}})"},
    {38, R"({"$binary": {"base64": "AQ==", "subType": "04"}})"},
    {39, R"({"$binary": {"base64": "AQI=", "subType": "00"}})"},
    {40, R"({"$oid": "000000000000000000000000"})"},
    {41, R"({"$oid": "5f0000000000000000000001"})"},
    {42, "false"},
    {43, "true"},
    {44, R"({"$date": {"$numberLong": "-62135596800000"}})"},
    {45, R"({"$date": {"$numberLong": "0"}})"},
    {46, R"({"$date": {"$numberLong": "1700000000000"}})"},
    {47, R"({"$timestamp": {"t": 1, "i": 2}})"},
    {48, R"({"$timestamp": {"t": 2, "i": 1}})"},
    {49, R"({"$regularExpression": {"pattern": "a", "options": ""}})"},
    {50, R"({"$regularExpression": {"pattern": "a", "options": "i"}})"},
    {51, R"({"$maxKey": 1})"},
};

class ValueOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are wrapped as the field "v", in table order, so index i means the same row in
    // docs and in kOrder.
    for (const auto& o : kOrder) docs.push_back(Json(std::string(R"({"v": )") + o.value + "}"));
  }
  bson_value_t At(size_t i) const { return FirstValue(docs[i].get()); }
  static std::string Key(const bson_value_t& v, bool desc) {
    // AppendKeyString adds to the end of the string it is given, so a key for a single value has
    // to start empty.
    std::string k;
    AppendKeyString(k, v, desc);
    return k;
  }
  // Comparisons promise only a sign, so results are brought to -1, 0 or 1 before they are checked
  // for equality.
  static int Sign(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }
  std::vector<Doc> docs;
};

TEST_F(ValueOrder, CompareValuesFollowsTypeOrderAndNumericValue) {
  for (size_t i = 0; i < docs.size(); ++i)
    for (size_t j = 0; j < docs.size(); ++j) {
      // For 1 and 1.5 the groups are 10 and 11, so -1 is expected, and 1 when the loops meet the
      // pair the other way round. A row is also compared with itself.
      int want = Sign(kOrder[i].group - kOrder[j].group);
      EXPECT_EQ(Sign(CompareValues(At(i), At(j))), want) << kOrder[i].value << " vs " << kOrder[j].value;
    }
}

TEST_F(ValueOrder, KeyStringsSortLikeCompareValuesBothWays) {
  for (size_t i = 0; i < docs.size(); ++i)
    for (size_t j = 0; j < docs.size(); ++j) {
      int want = Sign(kOrder[i].group - kOrder[j].group);
      EXPECT_EQ(Sign(Key(At(i), false).compare(Key(At(j), false))), want)
          << kOrder[i].value << " vs " << kOrder[j].value;
      // Descending keys must reverse every strict order, while members of one group, such as 1 and
      // 1.0, still get identical keys.
      EXPECT_EQ(Sign(Key(At(i), true).compare(Key(At(j), true))), -want)
          << "descending " << kOrder[i].value << " vs " << kOrder[j].value;
    }
}

TEST_F(ValueOrder, CompoundKeysKeepFieldBoundaries) {
  // ("a", 2) must sort before ("ab", 1): the first field decides.
  Doc a = Json(R"({"s": "a", "n": 2})"), b = Json(R"({"s": "ab", "n": 1})");
  auto key = [](const bson_t* d, bool desc_second) {
    std::string k;
    auto s = ValuesAtPath(d, "s"), n = ValuesAtPath(d, "n");
    // Both fields go into one string with no separator added here, so each value's own encoding
    // has to mark where it ends.
    AppendKeyString(k, s[0], false);
    AppendKeyString(k, n[0], desc_second);
    return k;
  };
  EXPECT_LT(key(a.get(), false), key(b.get(), false));
  // Once more with the second field descending, as its bytes are then different and still must not
  // outweigh the first field.
  EXPECT_LT(key(a.get(), true), key(b.get(), true));
}

TEST(ValuesAtPath, CrossesArraysAndNumericPositions) {
  Doc d = Json(R"({"a": [{"b": 1}, {"b": [2, 3]}, {"c": 4}, 5], "x": {"y": {"z": "deep"}}})");
  // The array under "b" counts as one value and is not spread into 2 and 3. The elements {"c": 4}
  // and 5 have no "b" and add nothing.
  EXPECT_EQ(ValuesAtPath(d.get(), "a.b").size(), 2u);  // 1 and the array [2, 3]
  // Here the step "1" picks the element at that position, counted from zero. The size is asserted
  // first because the next line reads index 0.
  ASSERT_EQ(ValuesAtPath(d.get(), "a.1.b").size(), 1u);
  EXPECT_EQ(ValuesAtPath(d.get(), "a.1.b")[0].value_type, BSON_TYPE_ARRAY);
  EXPECT_EQ(ValuesAtPath(d.get(), "a.3")[0].value.v_int32, 5);
  EXPECT_EQ(std::string(ValuesAtPath(d.get(), "x.y.z")[0].value.v_utf8.str), "deep");
  EXPECT_TRUE(ValuesAtPath(d.get(), "x.q").empty());
  // Going on past a string finds nothing; it is not treated as an error.
  EXPECT_TRUE(ValuesAtPath(d.get(), "x.y.z.w").empty());
}

}  // namespace
}  // namespace docstore
