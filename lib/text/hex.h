#pragma once
// Bytes as hexadecimal text, and back.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tv::text {

// 0 to 15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexLower(std::span<const std::uint8_t> bytes);
std::string HexLower(std::string_view bytes);
std::string HexUpper(std::span<const std::uint8_t> bytes);
std::string HexUpper(std::string_view bytes);

// One byte as two digits, for escapes such as %XX or \xXX.
void AppendHexLower(std::string& out, std::uint8_t byte);
void AppendHexUpper(std::string& out, std::uint8_t byte);

// Fills `out` from exactly 2 * out.size() digits of either case; false on
// any other text (out is then partly written).
bool DecodeHex(std::string_view hex, std::span<std::uint8_t> out);

}  // namespace tv::text
