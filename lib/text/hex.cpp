/*
 * Converts between bytes and hexadecimal text, high digit first. The encoders share one loop and
 * differ only in the digit table passed to it, and the text overloads reinterpret their characters
 * as bytes before joining the same path.
 */
#include "lib/text/hex.h"

namespace tv::text {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

std::string Encode(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // Byte 0x2f gives index 2, then index 15: "2f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

// The span borrows the text's memory, so it must not outlive it.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string HexLower(std::span<const std::uint8_t> bytes) { return Encode(bytes, kLower); }
std::string HexLower(std::string_view bytes) { return HexLower(AsBytes(bytes)); }
std::string HexUpper(std::span<const std::uint8_t> bytes) { return Encode(bytes, kUpper); }
std::string HexUpper(std::string_view bytes) { return HexUpper(AsBytes(bytes)); }

void AppendHexLower(std::string& out, std::uint8_t byte) {
  out.push_back(kLower[byte >> 4]);
  out.push_back(kLower[byte & 0xf]);
}

void AppendHexUpper(std::string& out, std::uint8_t byte) {
  out.push_back(kUpper[byte >> 4]);
  out.push_back(kUpper[byte & 0xf]);
}

bool DecodeHex(std::string_view hex, std::span<std::uint8_t> out) {
  // The exact length keeps both reads in range and rules out an odd number of digits; empty text
  // fits an empty out.
  if (hex.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "A7", hi is 10 and lo is 7, giving 160 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace tv::text
