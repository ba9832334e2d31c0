// Streams written by hand from the format description, so that the codec
// is checked against the format and not only against itself.
#include <gtest/gtest.h>

#include "lib/lzs/lzs.h"
#include "lib/lzs/tests/lzs_test_data.h"

namespace tv::lzs {
namespace {

using namespace testing;

// out is shrunk to the bytes written, so tests can compare whole vectors; room is the destination
// size the decoder sees.
std::expected<Bytes, Error> Decode(const Bytes& stream, std::size_t room = 4096) {
  Bytes out(room);
  auto n = Uncompress(stream, out);
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

// Pairs a match length with its code bits; FromBits skips the blanks. From 8 on, the nibbles after
// the first 1111 are added to 8: 38 = 8 + 15 + 15 + 0.
struct LengthCode {
  std::size_t len;
  const char* code;
};

// Each row: a wrong entry in the length table, or a wrong nibble loop.
const LengthCode kLengthCodes[] = {
    {2, "00"},           {3, "01"},           {4, "10"},
    {5, "1100"},         {6, "1101"},         {7, "1110"},
    {8, "1111 0000"},    {9, "1111 0001"},    {22, "1111 1110"},
    {23, "1111 1111 0000"}, {37, "1111 1111 1110"}, {38, "1111 1111 1111 0000"},
    {53, "1111 1111 1111 1111 0000"},
};

TEST(LzsBitstream, DecodesEveryLengthCode) {
  for (const auto& [len, code] : kLengthCodes) {
    // One literal and a copy at offset 1 repeat 'a' len times, so the output has len + 1 bytes and
    // a misread length shows up as a wrong size.
    const Bytes stream = FromBits(Lit('a') + Short(1) + code + " " + kEnd);
    auto out = Decode(stream);
    ASSERT_TRUE(out) << "length " << len << ": " << Message(out.error());
    EXPECT_EQ(*out, Bytes(len + 1, 'a')) << "length " << len;
  }
}

// hundred holds 200 random bytes, so offset 200 reaches exactly its first one. In the back-to-back
// case the first copy turns ab into abbb; offset 3 then starts at index 1 and reads bbb, giving
// seven bytes.
TEST(LzsBitstream, DecodesHandMadeStreams) {
  const Bytes hundred = Random(200, 7);
  std::string lits;
  for (auto b : hundred) lits += Lit(b);

  struct Case {
    const char* what;
    std::string bits;
    Bytes want;
  } cases[] = {
      {"one literal", Lit('A') + kEnd, Text("A")},
      {"literal with the high bit", Lit(0xff) + Lit(0x80) + kEnd, Bytes{0xff, 0x80}},
      {"short offset copy", Lit('A') + Lit('B') + Short(2) + "10 " + kEnd, Text("ABABAB")},
      {"copy overlapping its own output", Lit('x') + Lit('y') + Short(2) + "1101 " + kEnd,
       Text("xyxyxyxy")},
      {"long form with a small offset", Lit('x') + Long(1) + "00 " + kEnd, Text("xxx")},
      {"long form offset 200", lits + Long(200) + "01 " + kEnd,
       Concat(hundred, Prefix(hundred, 3))},
      {"two strings back to back", Lit('a') + Lit('b') + Short(1) + "00 " + Short(3) + "01 " + kEnd,
       Text("abbbbbb")},
      {"bytes after the end marker are ignored", Lit('A') + kEnd + " 11111111 10101010", Text("A")},
  };
  for (const auto& c : cases) {
    auto out = Decode(FromBits(c.bits));
    ASSERT_TRUE(out) << c.what << ": " << Message(out.error());
    EXPECT_EQ(*out, c.want) << c.what;
  }
}

// After 2047 literals the largest offset lands on byte 0; 1100 is length 5, so the first five
// bytes must come again. Random history makes a copy from a wrong position stand out.
TEST(LzsBitstream, LongOffsetReachesTheWholeWindow) {
  const Bytes history = Random(2047, 11);
  std::string bits;
  for (auto b : history) bits += Lit(b);
  bits += Long(2047) + "1100 " + kEnd;
  auto out = Decode(FromBits(bits));
  ASSERT_TRUE(out) << Message(out.error());
  EXPECT_EQ(*out, Concat(history, Prefix(history, 5)));
}

// The expected error follows the order of checks in the decoder. Without an end marker, two
// literals take 18 bits and FromBits adds six zeros, read as a literal flag with too few bits
// after it: Truncated. In the copy past a 20-byte destination, the length reaches 8 + 15 = 23 with
// 19 bytes left, so decoding stops before the remaining nibbles.
TEST(LzsBitstream, RefusesBadStreams) {
  struct Case {
    const char* what;
    std::string bits;
    std::size_t room;
    Error want;
  } cases[] = {
      {"only the end marker", kEnd, 64, Error::EmptyResult},
      {"string before any literal", Short(1) + "00 " + kEnd, 64, Error::Malformed},
      {"offset past the start", Lit('a') + Lit('b') + Short(3) + "00 " + kEnd, 64, Error::Malformed},
      {"long form offset zero", Lit('a') + Long(0) + "00 " + kEnd, 64, Error::Malformed},
      {"no end marker", Lit('a') + Lit('b'), 64, Error::Truncated},
      {"ends inside an offset", Lit('a') + "10 0000", 64, Error::Truncated},
      {"ends inside a length", Lit('a') + Short(1) + "1111 1111 1111 1111", 64, Error::Truncated},
      {"literal past the destination", Lit('a') + Lit('b') + Lit('c') + kEnd, 2, Error::DestinationTooSmall},
      {"copy past the destination", Lit('a') + Short(1) + "1111 1111 1111 0000 " + kEnd, 20,
       Error::DestinationTooSmall},
  };
  for (const auto& c : cases) {
    auto out = Decode(FromBits(c.bits), c.room);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.want) << c.what << ": " << Message(out.error());
  }
}

// The packed stream serves Compress merely as a non-empty input; its content does not matter
// there.
TEST(LzsBitstream, RefusesEmptyBuffers) {
  Bytes out(16);
  const Bytes stream = FromBits(Lit('a') + kEnd);
  EXPECT_EQ(Uncompress({}, out).error(), Error::EmptyInput);
  EXPECT_EQ(Uncompress(stream, {}).error(), Error::EmptyDestination);
  EXPECT_EQ(Compress({}, out).error(), Error::EmptyInput);
  EXPECT_EQ(Compress(stream, {}).error(), Error::EmptyDestination);
}

// The compressor must speak the format, not a private dialect of it.
TEST(LzsBitstream, CompressorEmitsTheDocumentedBits) {
  // Exact bits also pin the match choice: ten A's must become one literal and an overlapping copy
  // of 9 at offset 1, coded 1111 0001 for 8 + 1.
  struct Case {
    Bytes in;
    std::string bits;
  } cases[] = {
      {Text("A"), Lit('A') + kEnd},
      {Text("AAAAAAAAAA"), Lit('A') + Short(1) + "1111 0001 " + kEnd},
      {Text("ABCABC"), Lit('A') + Lit('B') + Lit('C') + Short(3) + "01 " + kEnd},
  };
  for (const auto& c : cases) {
    Bytes out(64);
    auto n = Compress(c.in, out);
    ASSERT_TRUE(n) << Message(n.error());
    out.resize(*n);
    EXPECT_EQ(out, FromBits(c.bits)) << std::string(c.in.begin(), c.in.end());
  }
}

}  // namespace
}  // namespace tv::lzs
