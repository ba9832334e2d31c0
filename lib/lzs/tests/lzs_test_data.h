#pragma once
// Inputs and bit-string helpers shared by the LZS tests.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tv::lzs::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Random(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Prefix(const Bytes& a, std::size_t n) { return Bytes(a.begin(), a.begin() + n); }

// "0 01000001 110000000" -> bytes, zero-padded to a byte boundary. Blanks
// only separate tokens for the reader.
inline Bytes FromBits(std::string_view bits) {
  Bytes out;
  int n = 0;
  std::uint8_t cur = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    cur = static_cast<std::uint8_t>((cur << 1) | (c == '1'));
    if (++n == 8) {
      out.push_back(cur);
      cur = 0;
      n = 0;
    }
  }
  if (n > 0) out.push_back(static_cast<std::uint8_t>(cur << (8 - n)));
  return out;
}

inline std::string BinaryOf(std::uint32_t v, int width) {
  std::string s;
  for (int i = width - 1; i >= 0; --i) s += ((v >> i) & 1) ? '1' : '0';
  return s;
}

// Tokens written from the format description, independent of the codec.
inline std::string Lit(std::uint8_t c) { return "0" + BinaryOf(c, 8) + " "; }
inline std::string Short(std::uint32_t off) { return "11" + BinaryOf(off, 7) + " "; }
inline std::string Long(std::uint32_t off) { return "10" + BinaryOf(off, 11) + " "; }
inline const std::string kEnd = "110000000";

}  // namespace tv::lzs::testing
