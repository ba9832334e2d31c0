// libFuzzer target: the CSTP frame reader fed the input in pieces whose
// sizes the input picks must yield exactly the frames a plain one-pass
// parse of the whole input finds, and never read outside what it was given.
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "tarnvale-vpn-server/internal/core/cstp/cstp_frame_reader.h"

using namespace tvpn::internal::core;
using Frames = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;

static Frames Reference(const uint8_t* p, size_t n) {
  Frames out;
  size_t at = 0;
  while (n - at >= kCstpHeaderSize) {
    const size_t len = (size_t{p[at + 4]} << 8) | p[at + 5];
    if (len > kCstpMaxPayload) {
      at += kCstpHeaderSize + len < n - at ? kCstpHeaderSize + len : n - at;
      continue;
    }
    if (n - at < kCstpHeaderSize + len) break;
    out.emplace_back(p[at + 6], std::vector<uint8_t>(p + at + kCstpHeaderSize, p + at + kCstpHeaderSize + len));
    at += kCstpHeaderSize + len;
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t step = data[0];
  data += 1;
  size -= 1;
  CstpFrameReader reader;
  Frames got;
  size_t at = 0, turn = 0;
  while (at < size) {
    // Piece sizes from the input's own bytes: 1 to 256, many short ones.
    size_t piece = 1 + (data[(turn++ * 31 + step) % size] ^ step);
    if (piece > size - at) piece = size - at;
    // An exact copy per piece, so that a read past it is seen.
    std::vector<uint8_t> chunk(data + at, data + at + piece);
    reader.Feed(chunk, [&](uint8_t type, std::span<const uint8_t> body) {
      got.emplace_back(type, std::vector<uint8_t>(body.begin(), body.end()));
      return true;
    });
    at += piece;
  }
  if (got != Reference(data, size)) std::abort();
  return 0;
}
