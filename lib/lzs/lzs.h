#pragma once
// LZS (ANSI X3.241) packet codec. Each call handles one self-contained
// stream: the history starts empty and the stream ends with the end marker,
// as tunnels compress packet by packet.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "lib/lzs/lzs_codec.h"

namespace tv::lzs {

// Compresses src into dst; returns the number of bytes written.
inline std::expected<std::size_t, Error> Compress(std::span<const std::uint8_t> src,
                                                  std::span<std::uint8_t> dst) {
  const codec::Result r = codec::Compress(src, dst);
  if (r.size == 0) return std::unexpected(r.error);
  return r.size;
}

// Decompresses one stream from src into dst; returns the number of bytes
// written. Bytes after the end marker are ignored.
inline std::expected<std::size_t, Error> Uncompress(std::span<const std::uint8_t> src,
                                                    std::span<std::uint8_t> dst) {
  const codec::Result r = codec::Uncompress(src, dst);
  if (r.size == 0) return std::unexpected(r.error);
  return r.size;
}

// The largest output Compress can produce for n input bytes (every byte a
// 9-bit literal, plus the 9-bit end marker and padding).
constexpr std::size_t MaxCompressedSize(std::size_t n) { return (9 * n + 9 + 7) / 8; }

}  // namespace tv::lzs
