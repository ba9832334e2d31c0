/*
 * Checks the ASCII case, trimming and hex helpers against tables of literal cases. Where the C
 * library can serve as the reference, a loop runs over all 256 byte values instead; that
 * comparison counts on the process staying in the C locale. The tests share no state.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>

#include "lib/text/ascii_case.h"
#include "lib/text/hex.h"
#include "lib/text/trim.h"

namespace tv::text {
namespace {

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  // UTF-8 "É" (C3 89) and Latin-1 bytes must come through untouched.
  EXPECT_EQ(Lower("AbC-Z@[`{ \xC3\x89\xC0"), "abc-z@[`{ \xC3\x89\xC0");
  EXPECT_EQ(Upper("abc-z@[`{ \xC3\xA9\xE0"), "ABC-Z@[`{ \xC3\xA9\xE0");
  // The same as the C library in the C locale for every byte.
  for (int b = 0; b < 256; ++b) {
    // b stays an int so that the loop can end and the C functions get a value from 0 to 255; a
    // negative char passed to them would be undefined.
    const char c = static_cast<char>(b);
    EXPECT_EQ(LowerChar(c), static_cast<char>(std::tolower(b))) << b;
    EXPECT_EQ(UpperChar(c), static_cast<char>(std::toupper(b))) << b;
  }
  EXPECT_EQ(LowerFirst("No such file"), "no such file");
  EXPECT_EQ(LowerFirst(""), "");
}

TEST(AsciiCase, CompareIgnoringCase) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"chunked", "chunke", false},       // length differs
      {"a[", "A{", false},                // '[' and '{' are 32 apart but no letters
      {"\xC3\x89", "\xC3\xA9", false},    // É and é: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(StartsWithIgnoreCase("Basic dXNlcg==", "basic "));
  // The text ends before the prefix does: the part that is there matches, yet the answer must be
  // false.
  EXPECT_FALSE(StartsWithIgnoreCase("Basi", "basic "));
}

TEST(Trim, EachSetRemovesOnlyItsCharacters) {
  const struct {
    std::string_view in, chars, want;
  } cases[] = {
      {" \t\n\v\f\rx y\r\n", kSpace, "x y"},
      {" \tx\n", kBlanks, "x\n"},  // a line end is no blank
      {"\v x \v", kBlanks, "\v x \v"},
      {"  \t ", kBlanks, ""},
      {"", kSpace, ""},
      {" \tx\t ", " ", "\tx\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.chars), c.want) << '"' << c.in << '"';
  EXPECT_EQ(TrimSpace("\f a \r"), "a");
  EXPECT_EQ(TrimBlanks("\t a \t"), "a");
  EXPECT_EQ(TrimLeft("  a  ", " "), "a  ");
  EXPECT_EQ(TrimLeft("   ", " "), "");
  EXPECT_EQ(TrimRight("  a  ", " "), "  a");
  EXPECT_EQ(TrimRight("   ", " "), "");
}

TEST(HexText, EncodesAndDecodes) {
  // The length is given because the first byte is zero, which would otherwise end the literal at
  // once.
  const std::string all("\x00\x01\x7f\x80\xab\xcd\xef\xff", 8);
  EXPECT_EQ(HexLower(all), "00017f80abcdefff");
  EXPECT_EQ(HexUpper(all), "00017F80ABCDEFFF");
  std::string out = "%";
  AppendHexUpper(out, 0xab);
  // The leading zero must be written, and both calls add to the text already in out.
  AppendHexLower(out, 0x0c);
  EXPECT_EQ(out, "%AB0c");

  std::array<std::uint8_t, 4> bytes{};
  ASSERT_TRUE(DecodeHex("00aBcDfF", bytes));
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{0x00, 0xab, 0xcd, 0xff}));
  // In turn: seven digits, nine digits, a letter that is no digit, a 0x prefix and a leading
  // blank. The last three have the right length for four bytes, so only their characters can fail
  // them.
  const std::string_view bad[] = {"00abcdf", "00abcdfff", "00abcdfg", "0xabcdef", " 0abcdef"};
  for (auto text : bad) EXPECT_FALSE(DecodeHex(text, bytes)) << text;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // std::stoi throws on text without a number, so it is called for hex digits only; other bytes
    // must give -1.
    const int want = std::isxdigit(b) ? std::stoi(std::string(1, c), nullptr, 16) : -1;
    EXPECT_EQ(HexValue(c), want) << b;
  }
}

}  // namespace
}  // namespace tv::text
