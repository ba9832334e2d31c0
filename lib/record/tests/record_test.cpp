/*
 * Pins down the exact BSON and JSON forms of a record and how tolerant each reader is. Small
 * record types declare one Fields list each, and ToBson, FromBson, ToJson and FromJson run that
 * same list with a different visitor. Whole serialized texts are compared, and the order of calls
 * in Fields is the key order in the output, so changing Sample usually means updating the expected
 * strings too.
 */
#include "lib/record/record.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

namespace tv::record {
namespace {

struct Inner {
  std::string Ip;
  int64_t Port = 0;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("ip", r.Ip);
    v.Int("port", r.Port);
  }
};

struct Sample {
  ObjectId Id;
  std::string Name;
  int64_t Count = 0;
  int64_t Sort = 0;
  uint8_t Proto = 0;
  bool On = false;
  Time When;
  std::string Key;
  std::vector<Inner> List;
  std::vector<std::string> Tags;
  double Order = 0;
  std::string Hash;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Int("count", r.Count);
    v.Long("sort", r.Sort);
    v.Small("proto", r.Proto);
    v.Bool("watermarkenable", r.On, {.json = "watermarkEnable"});
    v.Date("when", r.When);
    v.Bytes("key", r.Key);
    v.DocList("list", r.List);
    // omit_empty acts on the JSON form only; an empty Tags is still stored in BSON as an empty
    // array.
    v.TextList("tags", r.Tags, {.omit_empty = true});
    v.Double("order", r.Order);
    v.Text("hash", r.Hash, {.no_json = true});
  }
};

// The caller owns the result and must pass it to bson_destroy. Text that does not parse is
// recorded as a non-fatal failure and null is returned, so the test carries on.
bson_t* Parse(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &err);
  EXPECT_NE(b, nullptr) << err.message;
  return b;
}

// Each case is checked in both directions. For -1 ms the seconds floor to -1, which is 23:59:59,
// and leave 999 ms; truncation would give second 0 and a negative fraction.
TEST(RecordTime, TextForms) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {Time::kZeroMs, "0001-01-01T00:00:00Z"},
      {0, "1970-01-01T00:00:00Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {1700000000120, "2023-11-14T22:13:20.12Z"},  // trailing zeros trimmed
      {-1, "1969-12-31T23:59:59.999Z"},            // before 1970: floor, not truncation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(Time{c.ms}), c.text);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->ms, c.ms) << c.text;
  }
  // 23:13:20 at +01:00 is 22:13:20Z, and only the first three fraction digits count, which gives
  // the same instant as the third case.
  EXPECT_EQ(ParseTime("2023-11-14T23:13:20.123456789+01:00")->ms, 1700000000123);  // offset, ns dropped
  // In turn: empty, no time part, month 13, no zone, and an offset without its colon.
  for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20+0100"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(RecordBson, StoredTypesOnRawDocument) {
  Sample s;
  s.Id = *ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4");
  s.Name = "a";
  s.Count = 7;
  s.Sort = 7;
  s.Proto = 17;
  s.On = true;
  // The explicit length is needed because the first byte is NUL; without it the string would be
  // empty.
  s.Key = std::string("\x00\x01", 2);
  // 3000000000 is above the int32 maximum of 2147483647, so Int stores it as int64, while Count =
  // 7 goes through the same call as int32. Sort is also 7 but uses Long, so it stays int64.
  s.List = {{"10.0.0.1", 3000000000LL}};
  s.Order = 2;
  s.Hash = "h";
  bson_t* b = bson_new();
  ToBson(s, b);
  EXPECT_EQ(CanonicalJson(b),
            R"({ "_id" : { "$oid" : "5f1e2d3c4b5a69788796a5b4" }, "name" : "a", "count" : { "$numberInt" : "7" }, )"
            R"("sort" : { "$numberLong" : "7" }, "proto" : { "$numberInt" : "17" }, "watermarkenable" : true, )"
            R"("when" : { "$date" : { "$numberLong" : "-62135596800000" } }, )"
            R"("key" : { "$binary" : { "base64" : "AAE=", "subType" : "00" } }, )"
            R"("list" : [ { "ip" : "10.0.0.1", "port" : { "$numberLong" : "3000000000" } } ], "tags" : [  ], )"
            R"("order" : { "$numberDouble" : "2.0" }, "hash" : "h" })");
  Sample back = FromBson<Sample>(b);
  EXPECT_EQ(back.Id, s.Id);
  EXPECT_TRUE(back.When.IsZero());
  EXPECT_EQ(back.List.at(0).Port, 3000000000LL);
  EXPECT_EQ(back.Key, s.Key);
  EXPECT_EQ(back.Hash, "h");
  bson_destroy(b);
}

TEST(RecordBson, TolerantReader) {
  struct Case {
    const char* doc;
    int64_t count;
    int64_t sort;
    std::string name;
    bool zero_time;
  } cases[] = {
      // other key order, int64 where int32 was written and the reverse
      {R"({"sort": {"$numberInt": "5"}, "count": {"$numberLong": "9"}, "name": "x"})", 9, 5, "x", true},
      // missing keys read as zero values; unknown keys ignored
      {R"({"other": 1})", 0, 0, "", true},
      // a value of another type reads as the zero value
      {R"({"name": 5, "count": "7", "when": "yesterday"})", 0, 0, "", true},
      {R"({"when": {"$date": {"$numberLong": "1000"}}})", 0, 0, "", false},
  };
  for (const auto& c : cases) {
    bson_t* b = Parse(c.doc);
    Sample s = FromBson<Sample>(b);
    EXPECT_EQ(s.Count, c.count) << c.doc;
    EXPECT_EQ(s.Sort, c.sort) << c.doc;
    EXPECT_EQ(s.Name, c.name) << c.doc;
    EXPECT_EQ(s.When.IsZero(), c.zero_time) << c.doc;
    EXPECT_TRUE(s.Id.Empty());
    bson_destroy(b);
  }
}

TEST(RecordJson, WriteAndRead) {
  Sample s;
  s.Id = *ObjectId::FromHex("5F1E2D3C4B5A69788796A5B4");
  s.On = true;
  s.When = Time{1700000000123};
  s.Order = 2.5;
  s.Hash = "secret hash";
  auto j = ToJson(s);
  // Empty values are written unless omit_empty is set: list appears as [] while tags is absent.
  // The identifier was parsed from uppercase and comes out in lowercase.
  EXPECT_EQ(j.dump(),
            R"({"id":"5f1e2d3c4b5a69788796a5b4","name":"","count":0,"sort":0,"proto":0,"watermarkEnable":true,)"
            R"("when":"2023-11-14T22:13:20.123Z","key":"","list":[],"order":2.5})");  // no "hash"
  EXPECT_FALSE(ToJson(Sample{}).contains("id"));  // an empty identifier is left out

  Sample r;
  std::string err;
  // NAME and WatermarkEnable match only once case is ignored; extra belongs to no field and is
  // skipped.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"NAME":"n","WatermarkEnable":true,"when":"0001-01-01T00:00:00Z",)"
                                             R"("key":"AAE=","extra":[1],"order":3,"hash":"x"})"),
                       r, &err))
      << err;
  EXPECT_EQ(r.Name, "n");
  EXPECT_TRUE(r.On);
  EXPECT_TRUE(r.When.IsZero());
  EXPECT_EQ(r.Key, std::string("\x00\x01", 2));
  EXPECT_EQ(r.Order, 3);      // an integer reads as a double
  EXPECT_EQ(r.Hash, "");      // never taken from JSON
  // A string where an integer belongs is an error here, whereas the BSON reader turns the same "7"
  // into 0.
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"count":"7"})"), r, &err));
  EXPECT_EQ(err, R"(json: member "count" is not an integer)");
}

struct Raw {
  std::string Value;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.RawJson("value", r.Value);
  }
};

// Stored raw JSON of any depth comes out bounded, so writing it cannot recurse without end.
TEST(RecordJson, RawJsonPastTheNestingLimit) {
  const size_t kDeep = 150000;
  Raw deep{std::string(kDeep, '[') + std::string(kDeep, ']')};
  // The expected size is 412: 9 characters up to the colon, 402 for the bounded value and 1 for
  // the closing brace, against 300000 characters stored.
  EXPECT_EQ(ToJson(deep).dump().size(), std::string(R"({"value":)").size() + 2 * 201 + 1);
  Raw shallow{R"({"a":[1,{"b":2}]})"};
  EXPECT_EQ(ToJson(shallow).dump(), R"({"value":{"a":[1,{"b":2}]}})");
}

}  // namespace
}  // namespace tv::record
