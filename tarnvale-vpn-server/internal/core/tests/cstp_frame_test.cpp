// The CSTP frame reader against streams cut into pieces the way TLS
// records and socket reads cut them.
#include "tarnvale-vpn-server/internal/core/cstp/cstp_frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tvpn::internal::core {
namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<std::pair<uint8_t, Bytes>>;

// Builds a whole frame: the array is filled first, then the header is written over its start, so
// only the payload keeps the fill byte.
Bytes Frame(uint8_t type, size_t len, uint8_t fill = 0x5a) {
  Bytes f(kCstpHeaderSize + len, fill);
  PutCstpHeader(f.data(), len, type);
  return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One reader takes every piece, so a frame split between pieces depends on what the reader keeps
// from one Feed to the next. Bodies are copied because the span is only a view. A piece of zero
// would never advance the loop.
Frames Read(const Bytes& stream, size_t piece) {
  CstpFrameReader r;
  Frames got;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    r.Feed(std::span<const uint8_t>(stream.data() + at, n), [&](uint8_t type, std::span<const uint8_t> body) {
      got.emplace_back(type, Bytes(body.begin(), body.end()));
      return true;
    });
  }
  return got;
}

TEST(CstpFrameReader, SameFramesWhateverThePieces) {
  // One byte over the limit, the smallest payload that has to be skipped.
  Bytes oversize(kCstpHeaderSize + kCstpMaxPayload + 1, 0x11);
  PutCstpHeader(oversize.data(), kCstpMaxPayload + 1, kFrameData);
  // The header still announces 10 payload bytes but the stream ends at 12 bytes in total, so this
  // frame must never reach the handler.
  const Bytes cut = [] {
    Bytes f = Frame(kFrameData, 10);
    f.resize(12);
    return f;
  }();
  // 65535 is the largest length a 16-bit field can hold.
  const Bytes huge = [] {
    Bytes h(kCstpHeaderSize + 65535, 0x22);
    PutCstpHeader(h.data(), 65535, kFrameData);
    return h;
  }();
  struct Case {
    const char* what;
    Bytes stream;
    Frames want;
  } cases[] = {
      {"two data frames", Cat({Frame(kFrameData, 60, 1), Frame(kFrameData, 3, 2)}),
       {{kFrameData, Bytes(60, 1)}, {kFrameData, Bytes(3, 2)}}},
      {"empty control frames", Cat({Frame(kFrameDpdRequest, 0), Frame(kFrameKeepalive, 0)}),
       {{kFrameDpdRequest, {}}, {kFrameKeepalive, {}}}},
      {"largest payload", Frame(kFrameData, kCstpMaxPayload, 7), {{kFrameData, Bytes(kCstpMaxPayload, 7)}}},
      {"oversize frame skipped whole", Cat({oversize, Frame(kFrameData, 20, 3)}), {{kFrameData, Bytes(20, 3)}}},
      {"64 KiB frame skipped whole", Cat({huge, Frame(kFrameCompressed, 5, 4)}), {{kFrameCompressed, Bytes(5, 4)}}},
      {"a partial frame waits", Cat({Frame(kFrameData, 10, 5), cut}),
       {{kFrameData, Bytes(10, 5)}}},
  };
  // Each stream is fed whole, then byte by byte, which splits every header, and then in pieces of
  // header size, where a first header ends exactly on a cut.
  for (const auto& c : cases)
    for (size_t piece : {c.stream.size(), size_t{1}, size_t{7}, size_t{kCstpHeaderSize}, size_t{1500}})
      EXPECT_EQ(Read(c.stream, piece), c.want) << c.what << ", pieces of " << piece;
}

TEST(CstpFrameReader, StopsWhenTheHandlerSaysSo) {
  const Bytes stream = Cat({Frame(kFrameDisconnect, 0), Frame(kFrameData, 4)});
  CstpFrameReader r;
  int calls = 0;
  // The handler returns false on its first call, since 1 > 1 does not hold. The data frame already
  // in the same input must stay undelivered; a reader that went on would bring calls to 2.
  EXPECT_FALSE(r.Feed(stream, [&](uint8_t, std::span<const uint8_t>) { return ++calls > 1; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tvpn::internal::core
