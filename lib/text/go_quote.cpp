#include "lib/text/go_quote.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <utility>

#include "lib/text/hex.h"

namespace tv::text {
namespace {

// The rune at the start of s and its length in bytes; -1 and 1 where s does
// not start with well-formed UTF-8 (overlong, surrogate, above U+10FFFF or
// cut short), so that each bad byte is escaped on its own.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {char32_t(-1), 1};
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return {char32_t(-1), 1};
  r = (r << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {char32_t(-1), 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

// Go's unicode.IsPrint: categories L, M, N, P and S, and U+0020.
bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  constexpr std::uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

void AppendHexDigits(std::string& out, char32_t r, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kDigits[(r >> shift) & 0xF]);
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    const auto [r, width] = DecodeRune(text);
    const std::string_view bytes = text.substr(0, width);
    text.remove_prefix(width);
    if (r == char32_t(-1)) {
      out += "\\x";
      AppendHexLower(out, static_cast<std::uint8_t>(bytes[0]));
      continue;
    }
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out += bytes;
      continue;
    }
    if (IsPrint(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (r < U' ' || r == 0x7F) {
          out += "\\x";
          AppendHexLower(out, static_cast<std::uint8_t>(r));
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHexDigits(out, r, 4);
        } else {
          out += "\\U";
          AppendHexDigits(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tv::text
