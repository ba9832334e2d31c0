#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/lzs/lzs.h"
#include "lib/lzs/tests/lzs_test_data.h"

namespace tv::lzs {
namespace {

using namespace testing;

Bytes MustCompress(const Bytes& in) {
  Bytes out(MaxCompressedSize(in.size()));
  auto n = Compress(in, out);
  EXPECT_TRUE(n) << Message(n.error());
  out.resize(n.value_or(0));
  return out;
}

// A random run followed by a copy of its first `len` bytes: a match of
// exactly that length at offset `dist`, then a byte that ends it.
Bytes RepeatAt(std::size_t dist, std::size_t len, std::uint32_t seed) {
  Bytes head = Random(dist, seed);
  Bytes out = Concat(head, Prefix(head, len));
  out.push_back(static_cast<std::uint8_t>(head[len] ^ 0x5a));
  return out;
}

Bytes PacketLike(std::size_t n) {
  Bytes out = Text("E\x00\x05\xdc\x1c\x46\x40\x00\x40\x06\x00\x00\x0a\x00\x00\x02\x0a\x00\x00\x01");
  const std::string body =
      "GET /index.html HTTP/1.1\r\nHost: intranet.example\r\nAccept: text/html\r\n"
      "User-Agent: curl/7.88\r\nCookie: session=0123456789abcdef\r\n\r\n";
  while (out.size() < n) out.push_back(static_cast<std::uint8_t>(body[out.size() % body.size()]));
  return out;
}

struct RoundTrip {
  std::string what;
  Bytes in;
  std::size_t max_out;  // 0: only the general bound applies
};

std::vector<RoundTrip> Cases() {
  std::vector<RoundTrip> c = {
      {"one zero byte", Bytes{0x00}, 3},
      {"one 0xff byte", Bytes{0xff}, 3},
      {"two bytes", Text("ab"), 0},
      {"256 equal bytes", Bytes(256, 0), 14},
      {"2040 equal bytes", Bytes(2040, 'x'), 80},
      {"period 3", Text("abcabcabcabcabcab"), 0},
      {"offset 127", RepeatAt(127, 16, 1), 0},
      {"offset 128", RepeatAt(128, 16, 2), 0},
      {"offset 2047, the window's end", RepeatAt(2047, 64, 3), MaxCompressedSize(2048) + 8},
      {"offset 2048, just outside the window", RepeatAt(2048, 64, 4), 0},
      {"incompressible 1500 bytes", Random(1500, 5), 0},
      {"incompressible 2040 bytes", Random(2040, 6), 0},
      {"2040-byte packet", PacketLike(2040), 1100},
      {"1400-byte packet", PacketLike(1400), 800},
      {"larger than the window", Concat(PacketLike(3000), Random(3000, 8)), 0},
  };
  // Lengths at each change of the length code, and the long 15-runs.
  for (std::size_t len : {2, 3, 4, 5, 7, 8, 22, 23, 37, 38, 52, 53, 300}) {
    c.push_back({"match length " + std::to_string(len), RepeatAt(400, len, 100 + len), 0});
  }
  Bytes period;
  for (int i = 0; i < 2040; ++i) period.push_back(static_cast<std::uint8_t>("tarnvale"[i % 8]));
  c.push_back({"period 8 over 2040 bytes", period, 85});
  return c;
}

TEST(LzsRoundTrip, RestoresEveryInput) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    const Bytes packed = MustCompress(c.in);
    ASSERT_FALSE(packed.empty());
    EXPECT_LE(packed.size(), MaxCompressedSize(c.in.size()));
    if (c.max_out) EXPECT_LE(packed.size(), c.max_out);

    // An exact-size destination is enough, one byte less is refused.
    Bytes out(c.in.size());
    auto n = Uncompress(packed, out);
    ASSERT_TRUE(n) << Message(n.error());
    EXPECT_EQ(out, c.in);
    if (c.in.size() > 1) {
      Bytes small(c.in.size() - 1);
      EXPECT_EQ(Uncompress(packed, small).error(), Error::DestinationTooSmall);
    }
  }
}

// A repeat 2047 bytes back is within reach, one 2048 back is not: the
// finder must use the first and must never emit the second.
TEST(LzsRoundTrip, UsesTheWholeWindowAndNoMore) {
  const Bytes in = Random(2047, 21);
  const Bytes near = Concat(in, Prefix(in, 200));
  Bytes far = Concat(in, Bytes{0x42});
  far = Concat(far, Prefix(in, 200));
  EXPECT_LT(MustCompress(near).size() + 150, MustCompress(far).size());
}

TEST(LzsRoundTrip, RefusesADestinationThatIsTooSmall) {
  for (const Bytes& in : {PacketLike(1400), Random(300, 9)}) {
    const std::size_t need = MustCompress(in).size();
    for (std::size_t room = 1; room < need; room += 1 + room / 8) {
      Bytes out(room);
      auto n = Compress(in, out);
      ASSERT_FALSE(n) << "room " << room << " of " << need;
      EXPECT_EQ(n.error(), Error::DestinationTooSmall);
    }
    Bytes out(need);
    EXPECT_EQ(Compress(in, out).value_or(0), need);
  }
}

TEST(LzsRoundTrip, EveryTruncationIsRefused) {
  for (const Bytes& in : {PacketLike(600), Random(200, 10), Bytes(500, 7)}) {
    const Bytes packed = MustCompress(in);
    Bytes out(4096);
    for (std::size_t len = 1; len < packed.size(); ++len) {
      auto n = Uncompress(std::span(packed).first(len), out);
      ASSERT_FALSE(n) << "prefix " << len << " of " << packed.size();
      EXPECT_EQ(n.error(), Error::Truncated);
    }
  }
}

// Flipped bits may still decode to something, but never outside the
// destination; run under the sanitizers this catches any stray access.
TEST(LzsRoundTrip, CorruptedStreamsStayInBounds) {
  for (const Bytes& in : {PacketLike(800), Random(120, 12)}) {
    const Bytes packed = MustCompress(in);
    for (std::size_t bit = 0; bit < packed.size() * 8; ++bit) {
      Bytes bad = packed;
      bad[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      Bytes out(in.size() + 16);
      auto n = Uncompress(bad, out);
      if (n) EXPECT_LE(*n, out.size());
    }
  }
}

}  // namespace
}  // namespace tv::lzs
