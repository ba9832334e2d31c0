// The strict reader accepts every well-formed document and refuses, with
// MongoDB's codes, each way bytes from a client can lie about themselves.
#include "docstore/engine/bson_check.h"
#include "docstore/engine/tests/bson_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace docstore {
namespace {

using testing::Json;
using Bytes = std::vector<uint8_t>;

// Copies the document out, so a test can damage the bytes without touching the original.
Bytes BytesOf(const bson_t* b) { return Bytes(bson_get_data(b), bson_get_data(b) + b->len); }

// The offset just past `needle` in bytes.
size_t After(const Bytes& bytes, const std::string& needle) {
  // Finds the first occurrence, so a needle must be long enough not to turn up earlier in the
  // document.
  auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  EXPECT_NE(it, bytes.end()) << needle;
  return static_cast<size_t>(it - bytes.begin()) + needle.size();
}

// {a: {a: ... {} ...}} as bytes: each level adds a 7-byte head and a terminator.
Bytes Nested(int depth) {
  // Lengths are written from the outermost level inwards, low byte first, and are all truthful.
  // Nested(1) is 13 bytes: a 4-byte length, a type byte, "a" with its NUL, the 5-byte empty
  // document and one terminator, matching 5 + 8 * 1.
  Bytes out;
  for (int i = depth; i > 0; --i) {
    auto len = static_cast<uint32_t>(5 + 8 * i);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(len >> (8 * k)));
    out.insert(out.end(), {0x03, 'a', 0});
  }
  out.insert(out.end(), {5, 0, 0, 0, 0});
  out.insert(out.end(), static_cast<size_t>(depth), 0);
  return out;
}

TEST(BsonCheck, AcceptsEveryElementType) {
  Doc all = Json(R"j({"d": 1.5, "s": "x", "o": {"k": [1, {"z": null}]}, "bin": {"$binary": {"base64": "AAE=", "subType": "00"}},
    "u": {"$undefined": true}, "id": {"$oid": "0123456789abcdef01234567"}, "b": true, "t": {"$date": 5},
    "re": {"$regularExpression": {"pattern": "a+", "options": "i"}}, "dbp": {"$dbPointer": {"$ref": "c", "$id": {"$oid": "0123456789abcdef01234567"}}},
    "code": {"$code": "f()"}, "cws": {"$code": "g()", "$scope": {"v": 1}}, "sym": {"$symbol": "q"},
    "i": 3, "ts": {"$timestamp": {"t": 1, "i": 2}}, "l": {"$numberLong": "4"}, "dec": {"$numberDecimal": "1.1"},
    "min": {"$minKey": 1}, "max": {"$maxKey": 1}})j");
  Bytes bytes = BytesOf(all.get());
  EXPECT_TRUE(CheckBson(bytes.data(), bytes.size()));
  // Pins the accepting side of the depth limit; the nesting bomb in the next test covers the
  // refusing side.
  Bytes deep = Nested(kMaxBsonDepth);
  EXPECT_TRUE(CheckBson(deep.data(), deep.size())) << "the deepest nesting allowed";
}

TEST(BsonCheck, RefusesMalformedBytes) {
  Doc base = Json(R"({"s": "text", "o": {"b": 1, "c": "x"}, "bin": {"$binary": {"base64": "AAE=", "subType": "00"}}, "t": true})");
  const Bytes good = BytesOf(base.get());
  // A fault is a function that edits a fresh copy of the good bytes; 22 is the code expected
  // unless a case says otherwise.
  struct Case {
    const char* fault;
    std::function<void(Bytes&)> corrupt;
    int32_t code = 22;
  };
  // The base document is 57 bytes long, so lengths such as 0x7F (127), 0x70 (112) and 0x60 (96)
  // overrun it. After lands on the byte to damage: past "s" and its NUL lies the low byte of the
  // string's length, and past "text" lies its NUL. Needles holding a NUL need an explicit size, or
  // std::string would stop at it. The boolean is the last field, so its value sits just before the
  // final terminator; changing the base document's order breaks these offsets.
  const Case cases[] = {
      // The fault from the report: libbson's own validation let this through.
      {"nested terminator changed to 0x05", [&](Bytes& b) { b[After(b, std::string("c\0\x02\0\0\0x\0", 8)) ] = 5; }},
      {"outer terminator missing", [](Bytes& b) { b.back() = 1; }},
      {"length beyond the bytes", [](Bytes& b) { b[0] += 1; }},
      {"length below the minimum", [](Bytes& b) { b[0] = 4; b[1] = b[2] = b[3] = 0; }},
      {"string length beyond its document", [&](Bytes& b) { b[After(b, std::string("s\0", 2))] = 0x7F; }},
      {"string without its NUL", [&](Bytes& b) { b[After(b, "text")] = 'x'; }},
      {"nested length beyond its parent", [&](Bytes& b) { b[After(b, std::string("o\0", 2))] = 0x70; }},
      {"binary length beyond its document", [&](Bytes& b) { b[After(b, std::string("bin\0", 4))] = 0x60; }},
      {"boolean neither 0 nor 1", [](Bytes& b) { b[b.size() - 2] = 2; }},
      {"unknown element type", [&](Bytes& b) { b[After(b, std::string("text\0", 5))] = 0x42; }},
      {"field name not UTF-8", [&](Bytes& b) { b[After(b, std::string("text\0\x03", 6))] = 0xFF; }},
      {"cut inside an element", [](Bytes& b) { b.erase(b.end() - 6, b.end()); }},
  };
  for (const auto& c : cases) {
    Bytes bytes = good;
    c.corrupt(bytes);
    auto r = CheckBson(bytes.data(), bytes.size());
    ASSERT_FALSE(r) << c.fault;
    EXPECT_EQ(r.error().code, c.code) << c.fault << ": " << r.error().message;
  }
  // About 800 KB whose lengths all agree, so depth is the only ground for refusal, and it has its
  // own code, 15. The reader has to stop at its limit rather than follow the nesting down.
  Bytes bomb = Nested(100000);
  auto r = CheckBson(bomb.data(), bomb.size());
  ASSERT_FALSE(r) << "nesting bomb";
  EXPECT_EQ(r.error().code, 15) << r.error().message;
}

TEST(BsonCheck, TextMustBeUtf8) {
  // The pairs sit on the borders of the encoding: F4 8F BF BF is U+10FFFF, the last code point,
  // and F4 90 80 80 would be the one after it.
  struct Case {
    const char* text;
    bool utf8;
  } cases[] = {
      {"plain", true},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},  // up to U+10FFFF
      {"\xC0\xAF", false},              // overlong '/'
      {"\xE0\x80\xAF", false},          // overlong, three bytes
      {"\xF0\x8F\xBF\xBF", false},      // overlong, four bytes
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"ab\xE2\x82", false},            // cut short
      {"\x80", false},                  // a lone continuation byte
      {"\xE2\x28\xA1", false},          // a continuation byte missing
      {"x\xFFy", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.text;
    // As a string value, a regex pattern and code: refused, or noted when asked to.
    bson_t* b = bson_new();
    // libbson appends these texts without checking their encoding, so the bad bytes do reach the
    // reader.
    bson_append_utf8(b, "s", 1, c.text, -1);
    bson_append_regex(b, "r", 1, c.text, "");
    bson_append_code(b, "c", 1, c.text);
    Bytes bytes = BytesOf(b);
    bson_destroy(b);
    auto strict = CheckBson(bytes.data(), bytes.size());
    EXPECT_EQ(strict.has_value(), c.utf8) << c.text;
    if (!strict) EXPECT_EQ(strict.error().code, 22) << c.text;
    // With a place to note it, bad text no longer fails the check: the call succeeds and the error
    // lands in noted, which must stay empty for good text.
    std::optional<Error> noted;
    EXPECT_TRUE(CheckBson(bytes.data(), bytes.size(), kMaxBsonDepth, &noted)) << c.text;
    EXPECT_EQ(noted.has_value(), !c.utf8) << c.text;
  }
  // The explicit length keeps the NUL and the b after it; from the literal alone the string would
  // be just "a".
  std::string nul("a\0b", 3);
  EXPECT_TRUE(IsUtf8(nul)) << "a NUL inside a string value is text";
}

}  // namespace
}  // namespace docstore
