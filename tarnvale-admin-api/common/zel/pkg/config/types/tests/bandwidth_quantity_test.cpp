/*
 * Checks a bandwidth quantity from three sides: parsing through NewBandwidthQuantity, reading and
 * writing as a JSON field, and equality. Parsing rows pin the kept text, the byte count or the
 * exact error message. The tests on keeping a value start from 512KB, so an input that wrongly
 * overwrote it would be noticed.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/types/bandwidth_quantity.h"

#include <gtest/gtest.h>

namespace tadmin::common::zel::pkg::config::types {
namespace {

namespace jsonx = util::jsonx;

struct ParseCase {
  std::string text;
  std::string want_text;  // String() after a success
  std::int64_t want_bytes;
  std::string want_error;  // empty: success
};

TEST(BandwidthQuantity, ParsesAndRefuses) {
  // The last two rows bracket the 64-bit limit. 8796093022207 is 2^43 - 1, and times 2^20 it gives
  // 2^63 - 2^20, which is 9223372036853727232 and still fits. The rows with 1e400 and 1e300 fail
  // at different steps: the first is already infinite as a number, the second is finite until it
  // is compared with the limit.
  const std::vector<ParseCase> cases = {
      {"512KB", "512KB", 524288, ""},
      {" 2MB \t", "2MB", 2097152, ""},  // trimmed text is kept
      {"1.5MB", "1.5MB", 1572864, ""},
      {"1.5KB", "1.5KB", 1536, ""},
      {"0.1KB", "0.1KB", 102, ""},  // truncated, not rounded
      {"-1KB", "-1KB", -1024, ""},
      {"+1KB", "+1KB", 1024, ""},
      {".5KB", ".5KB", 512, ""},
      {"1e3KB", "1e3KB", 1024000, ""},
      {"0x1p4KB", "0x1p4KB", 16384, ""},
      {"100kb", "", 0, "unit not support"},  // units are case-sensitive
      {"100 B", "", 0, "unit not support"},
      {"100", "", 0, "unit not support"},
      {"KB", "", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.5 KB", "", 0, "strconv.ParseFloat: parsing \"1.5 \": invalid syntax"},
      {"1,5KB", "", 0, "strconv.ParseFloat: parsing \"1,5\": invalid syntax"},
      {"0x10KB", "", 0, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},
      {"1e KB", "", 0, "strconv.ParseFloat: parsing \"1e \": invalid syntax"},
      {"NaNMB", "", 0, "strconv.ParseFloat: parsing \"NaN\": invalid syntax"},
      {"1\a\v\xC2\xA0KB", "", 0, "strconv.ParseFloat: parsing \"1\\a\\v\\u00a0\": invalid syntax"},
      {"InfKB", "", 0, "strconv.ParseFloat: parsing \"Inf\": value out of range"},
      {"-infinityKB", "", 0, "strconv.ParseFloat: parsing \"-infinity\": value out of range"},
      {"1e400KB", "", 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"1e300MB", "", 0, "strconv.ParseFloat: parsing \"1e300\": value out of range"},
      // 2^53 MB is 2^73 bytes: finite as a number, too large as a count.
      {"9007199254740992MB", "", 0, "strconv.ParseFloat: parsing \"9007199254740992\": value out of range"},
      {"8796093022207MB", "8796093022207MB", 9223372036853727232, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto q = NewBandwidthQuantity(c.text);
    // An empty want_error marks a row that must parse; the text and byte columns are checked in
    // those rows alone.
    if (c.want_error.empty()) {
      ASSERT_TRUE(q.has_value()) << q.error().What();
      EXPECT_EQ(q->String(), c.want_text);
      EXPECT_EQ(q->Bytes(), c.want_bytes);
    } else {
      ASSERT_FALSE(q.has_value());
      EXPECT_EQ(q.error().What(), c.want_error);
    }
  }
}

TEST(BandwidthQuantity, EmptyTextOrFailureKeepsThePreviousValue) {
  BandwidthQuantity q;
  ASSERT_TRUE(q.UnmarshalString("512KB"));
  // Covers both ways out: blank texts return early as a success, "12GB" fails on its unit, and
  // "xKB" passes the unit check but fails on the number.
  for (std::string text : {"", "   ", "12GB", "xKB"}) {
    SCOPED_TRACE(text);
    (void)q.UnmarshalString(text);
    EXPECT_EQ(q.String(), "512KB");
    EXPECT_EQ(q.Bytes(), 524288);
  }
}

// A minimal record with one field, needed because type errors name the record and the field, as in
// "Holder.limit".
struct Holder {
  BandwidthQuantity limit;
  static constexpr std::string_view kJsonName = "Holder";
  // Templated on the record type so that one field list can serve a const object when writing and
  // a mutable one when reading.
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("limit", s.limit);
  }
};

TEST(BandwidthQuantity, Json) {
  struct Case {
    std::string json;
    std::string want_text;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {R"({"limit":"1.5MB"})", "1.5MB", ""},
      {R"({"limit":null})", "512KB", ""},  // null keeps what was there
      {R"({"limit":""})", "512KB", ""},
      {R"({"limit":100})", "512KB", "json: cannot unmarshal number into field Holder.limit of type string"},
      {R"({"limit":"100"})", "512KB", "unit not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Holder h;
    // The preset value makes "left as it was" visible: null and the failing rows must still show
    // 512KB afterwards.
    ASSERT_TRUE(h.limit.UnmarshalString("512KB"));
    auto r = jsonx::Unmarshal(c.json, h);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.want_error);
    }
    // Checked after failures too, since a refused value must not disturb the field.
    EXPECT_EQ(h.limit.String(), c.want_text);
  }
  Holder h;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"limit":"1.5MB"})", h));
  // The text is written back as it was read, not rebuilt from the byte count.
  EXPECT_EQ(jsonx::Marshal(h), R"({"limit":"1.5MB"})");
  EXPECT_EQ(h.limit.Bytes(), 1572864);
  EXPECT_EQ(jsonx::Marshal(Holder{}), R"({"limit":""})");
}

// 1024KB and 1MB are both 1048576 bytes and so are equal despite different texts. The unset
// quantity is compared with 0KB from both sides, because the byte counts agree there and presence
// alone decides.
TEST(BandwidthQuantity, EqualComparesBytesOfPresentQuantities) {
  auto q = [](std::string_view s) { return NewBandwidthQuantity(s).value(); };
  EXPECT_TRUE(BandwidthQuantity{}.Equal(BandwidthQuantity{}));
  EXPECT_TRUE(q("1024KB").Equal(q("1MB")));
  EXPECT_FALSE(q("1023KB").Equal(q("1MB")));
  EXPECT_FALSE(BandwidthQuantity{}.Equal(q("0KB")));
  EXPECT_FALSE(q("0KB").Equal(BandwidthQuantity{}));
}

}  // namespace
}  // namespace tadmin::common::zel::pkg::config::types
