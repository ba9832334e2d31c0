/*
 * Turns bytes into lowercase hex, high nibble first: 0x1a becomes "1a".
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace kcptest {

inline std::string Hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace kcptest
