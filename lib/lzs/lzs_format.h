#pragma once
// Bit layout of an LZS stream. Bits are packed most significant first.
//   literal:  0 bbbbbbbb
//   string:   1 1 ooooooo         offset 1..127, then a length code
//             1 0 ooooooooooo     offset 1..2047, then a length code
//   end:      1 1 0000000         then zero bits up to the next byte
// Length codes: 00=2 01=3 10=4 1100=5 1101=6 1110=7; from 8 on "1111"
// followed by nibbles, each 1111 adding 15, the first other nibble n
// ending the code with length 8 + 15*k + n.
#include <cstddef>
#include <cstdint>

namespace tv::lzs::format {

inline constexpr std::size_t kWindow = 2048;      // history size in bytes
inline constexpr std::uint32_t kMaxOffset = 2047;
inline constexpr std::uint32_t kMaxShortOffset = 127;
inline constexpr std::size_t kMinMatch = 2;

inline constexpr int kShortOffsetWidth = 7;
inline constexpr int kLongOffsetWidth = 11;
inline constexpr int kLiteralBits = 9;            // flag + byte
inline constexpr int kShortOffsetBits = 9;        // 1 1 + 7 bits
inline constexpr int kLongOffsetBits = 13;        // 1 0 + 11 bits
inline constexpr std::uint32_t kShortPrefix = 0b11u << 7;
inline constexpr std::uint32_t kLongPrefix = 0b10u << 11;
inline constexpr std::uint32_t kEndMarker = 0b110000000u;
inline constexpr int kEndMarkerBits = 9;

}  // namespace tv::lzs::format
