/*
 * Pins the results of the small helpers for login digests, number ranges, random ids and text
 * comparison. Three of the tests run tables of inputs and expected results. The random id test
 * checks properties instead, since its output cannot be predicted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/constant_time.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/rand_id.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/range_numbers.h"

namespace util = tadmin::common::zel::pkg::util::util;

namespace {

// Digests computed with `printf %s <token><timestamp> | openssl dgst -md5`.
TEST(GetAuthKey, MatchesIndependentDigests) {
  // The rows include an empty token and negative timestamps down to the lowest int64, where the
  // minus sign has to be part of the digested text.
  struct Case {
    const char* token;
    std::int64_t ts;
    const char* want;
  };
  Case cases[] = {
      {"", 1700000000, "24920decf83f6960b80f737a28eeafc1"},
      {"abc", 123, "e99a18c428cb38d5f260853678922e03"},
      {"abc", -5, "f757776b2da242ed78ef5913acd53eca"},
      {"tok", std::numeric_limits<std::int64_t>::min(), "9a2a6463d94e339c48489993b016636c"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::GetAuthKey(c.token, c.ts), c.want) << c.token << c.ts;
}

// Error rows compare the numbers too, which fixes what survives a failure: "1,x" keeps 1, while
// "3-1" adds nothing. The "-5" row expects an error quoting empty text, because the part before
// the dash is what fails.
TEST(ParseRangeNumbers, Table) {
  struct Case {
    const char* text;
    std::vector<std::int64_t> want;
    const char* error;  // nullptr: none
  };
  Case cases[] = {
      {" 1000-1002, 2000 ", {1000, 1001, 1002, 2000}, nullptr},
      {"5,5,1", {5, 5, 1}, nullptr},
      {"7-7", {7}, nullptr},
      {"+3", {3}, nullptr},
      {"3-1", {}, "range number is invalid"},
      {"1-2-3", {}, "range number is invalid"},
      {"", {}, R"(range number is invalid, strconv.ParseInt: parsing "": invalid syntax)"},
      {"-5", {}, R"(range number is invalid, strconv.ParseInt: parsing "": invalid syntax)"},
      {"1,x", {1}, R"(range number is invalid, strconv.ParseInt: parsing "x": invalid syntax)"},
      {"1, 2 - y", {1}, R"(range number is invalid, strconv.ParseInt: parsing "y": invalid syntax)"},
      {"99999999999999999999", {},
       R"(range number is invalid, strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto r = util::ParseRangeNumbers(c.text);
    EXPECT_EQ(r.numbers, c.want) << c.text;
    if (c.error) {
      // This has to be an ASSERT: the next line dereferences the error, so the test must stop if
      // there is none.
      ASSERT_TRUE(r.error) << c.text;
      EXPECT_EQ(r.error->What(), c.error) << c.text;
    } else {
      EXPECT_FALSE(r.error) << c.text << ": " << r.error->What();
    }
  }
}

TEST(RandIDWithLen, LengthAlphabetAndVariety) {
  // Odd and even lengths both go through the cut from whole bytes to n digits; -1 and 0 must give
  // empty text, hence the clamp in the size check.
  for (int n : {-1, 0, 1, 15, 16, 33}) {
    auto id = util::RandIDWithLen(n);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), static_cast<std::size_t>(std::max(n, 0)));
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  }
  // Sixteen hex digits are 64 random bits, so a repeat among 16 ids is practically impossible with
  // a working source.
  std::set<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.insert(*util::RandIDWithLen(16));
  EXPECT_EQ(ids.size(), 16u) << "ids repeat: the source is not random";
}

TEST(ConstantTimeEqString, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // The unequal rows cover a difference in the last character alone, a text that is a prefix of
  // the other, and empty against non-empty.
  Case cases[] = {{"", "", true}, {"secret", "secret", true}, {"secret", "secreT", false},
                  {"secret", "secret1", false}, {"", "x", false}};
  for (const auto& c : cases) EXPECT_EQ(util::ConstantTimeEqString(c.a, c.b), c.want) << c.a << "|" << c.b;
}

}  // namespace
