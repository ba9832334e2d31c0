/*
 * Checks hex, digests and Base64 against fixed expected values and by round trip. The inputs
 * include NUL and high bytes, since all three must treat a string as bytes with a length.
 */
#include "lib/digest/digest.h"

#include <gtest/gtest.h>

#include <array>

namespace tv::digest {
namespace {

TEST(Hex, EncodesEveryNibbleInBothCases) {
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // literal at once. Bytes from 0x80 up would show a sign-extension mistake.
  const std::string all("\x00\x01\x7f\x80\xab\xcd\xef\xff", 8);
  EXPECT_EQ(HexLower(all), "00017f80abcdefff");
  EXPECT_EQ(HexUpper(all), "00017F80ABCDEFFF");
  const std::array<std::uint8_t, 3> arr{0x0f, 0xf0, 0x5a};
  EXPECT_EQ(HexLower(arr), "0ff05a");
  EXPECT_EQ(HexUpper(arr), "0FF05A");
  EXPECT_EQ(HexLower(std::string_view()), "");
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexLower(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Md5("abc").size(), 16u);
  EXPECT_EQ(Sha1("abc").size(), 20u);
}

TEST(Base64, RoundTripsAndRefusesBadText) {
  const std::string all("\x00\xff\x10", 3);
  // Lengths 0 to 3 cover the empty text and each amount of padding.
  for (const std::string& raw : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), all}) {
    auto back = Base64Decode(Base64Encode(raw));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Decode("Zg=="), "f");
  // "Zg=" fails on its length of 3, while "Z!==" has a valid length and has to be refused by the
  // decoder itself.
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z!=="));
}

}  // namespace
}  // namespace tv::digest
