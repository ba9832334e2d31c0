/*
 * Checks the framed Snappy format at three levels: the checksum, the bytes AppendSnappyFrames
 * produces, and the reader and writer streams, alone and above the cipher. Hand-written hex
 * streams fix what the reader takes and refuses, and Python's snappy module, where installed,
 * confirms that both directions agree with another implementation. Decode is the common path for
 * raw input: it feeds bytes into one end of a StreamPair, closes it and collects the output
 * together with the text of the final error.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/snappy_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "tarnvale-admin-api/common/zel/pkg/transport/crc32c.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/tests/test_support.h"

using namespace zel_test;

namespace {

const Bytes kIdentifier = FromHex("ff060000734e61507059");

// first asks for the identifier chunk ahead of the data. A stream needs it at its start, so later
// calls for the same stream pass false.
Bytes Frames(std::string_view data, bool first = true) {
  Bytes out;
  tp::AppendSnappyFrames(ToBytes(data), first, out);
  return out;
}

// Writes `wire` raw into one end and reads the other through the framing.
std::pair<Bytes, std::string> Decode(const Bytes& wire, size_t piece = 4096) {
  asio::io_context io;
  auto [a, b] = StreamPair(io);
  auto reader = tp::NewSnappyReadWriter(*b);
  return RunCoro(io, [&]() -> asio::awaitable<std::pair<Bytes, std::string>> {
    if (!wire.empty()) {
      EXPECT_TRUE(co_await a->Write(B(wire)));
    }
    // Closing after the write is what lets ReadAll end; without it a complete stream would leave
    // the reader waiting for the next chunk.
    a->Close();
    co_return co_await ReadAll(*reader, piece);
  }());
}

Bytes Mixed(size_t n, unsigned seed) {
  // Half random, half repeated text: some blocks compress, some do not.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    // Bytes 0 to 49999 are random, 50000 to 99999 text, then random again, so the changes do not
    // line up with the 65536-byte blocks.
    b[i] = (i / 50000) % 2 ? static_cast<std::uint8_t>("tarnvale "[i % 9]) : static_cast<std::uint8_t>(rng());
  }
  return b;
}

// The chunk types of a framed stream, in order.
std::vector<int> ChunkTypes(const Bytes& wire) {
  std::vector<int> types;
  for (size_t at = 0; at + 4 <= wire.size();) {
    // The length counts the body without the 4-byte header: 01 09 00 00 gives 9, and the next
    // chunk starts 13 bytes on.
    size_t len = wire[at + 1] | wire[at + 2] << 8 | wire[at + 3] << 16;
    types.push_back(wire[at]);
    at += 4 + len;
  }
  return types;
}

std::string OraclePath() {
  return std::string(TV_SOURCE_DIR) + "/tarnvale-admin-api/common/zel/pkg/transport/tests/snappy_oracle.py";
}

bool OracleAvailable() { return Shell("/usr/bin/python3 -c 'import snappy' 2>/dev/null") == 0; }

}  // namespace

TEST(Crc32c, KnownValues) {
  EXPECT_EQ(tp::Crc32c(ToBytes("123456789")), 0xe3069283u);
  EXPECT_EQ(tp::Crc32c({}), 0u);
  std::uint32_t masked = tp::MaskedCrc32c(ToBytes("hello"));
  Bytes le = {std::uint8_t(masked), std::uint8_t(masked >> 8), std::uint8_t(masked >> 16),
              std::uint8_t(masked >> 24)};
  EXPECT_EQ(Hex(le), "bb1f1c19");
}

TEST(SnappyFraming, WrittenBytes) {
  // Too short to gain from compression: an uncompressed chunk.
  EXPECT_EQ(Hex(Frames("hello")), Hex(kIdentifier) + "01090000bb1f1c1968656c6c6f");
  // The length 09 is the 4 checksum bytes plus the 5 of "hello".
  EXPECT_EQ(Hex(Frames("hello", false)), "01090000bb1f1c1968656c6c6f");
  EXPECT_TRUE(Frames("", false).empty());

  struct Case {
    size_t size;
    // A block holds at most 65536 bytes, so one more byte opens a second chunk: 65537 gives 65536
    // + 1.
    std::vector<int> types;  // after the identifier
  } cases[] = {
      {100000, {0xff, 0x01, 0x01}},  // random data: two raw chunks, 65536 + 34464
      {65536, {0xff, 0x01}},
      {65537, {0xff, 0x01, 0x01}},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    Bytes data(c.size);
    for (auto& x : data) x = static_cast<std::uint8_t>(rng());
    Bytes out;
    tp::AppendSnappyFrames(data, true, out);
    EXPECT_EQ(ChunkTypes(out), c.types) << c.size;
  }
  Bytes text(100000, 'a');
  Bytes out;
  tp::AppendSnappyFrames(text, true, out);
  EXPECT_EQ(ChunkTypes(out), (std::vector<int>{0xff, 0x00, 0x00})) << "compressible: two compressed chunks";
  EXPECT_LT(out.size(), 10000u);
}

TEST(SnappyFraming, ReaderAcceptsAndRefuses) {
  const std::string hello_raw = "01090000bb1f1c1968656c6c6f";
  // 0b is 11: 4 checksum bytes and 7 of Snappy data, namely 05 for the unpacked length, 10 for a
  // literal of 5, and the letters. The checksum covers the unpacked bytes, so it equals the one in
  // hello_raw.
  const std::string hello_compressed = "000b0000bb1f1c19051068656c6c6f";
  const std::string id = Hex(kIdentifier);
  const std::string corrupt = "snappy: corrupt input";
  const std::string unsupported = "snappy: unsupported input";
  const std::string cut = "unexpected EOF";
  const std::string eof = "EOF";
  // want is what must come out before the stream ends with end: chunks verified earlier are
  // delivered, a faulty one gives nothing. In the cut chunk the header promises 9 bytes but 7
  // follow. The empty data chunk carries d8ea82a2, the masked form of checksum 0.
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
    std::string end;
  } cases[] = {
      {"compressed chunk", id + hello_compressed, "hello", eof},
      {"uncompressed chunk", id + hello_raw, "hello", eof},
      {"identifier again, padding and skippable chunks are passed over",
       id + "fe020000aaaa" + hello_raw + id + "80010000ff" + hello_compressed, "hellohello",
       eof},
      {"empty data chunk", id + "01040000" + "d8ea82a2" + hello_raw, "hello", eof},
      {"nothing at all", "", "", eof},
      {"only the identifier", id, "", eof},
      {"no identifier first", hello_raw, "", corrupt},
      {"bad identifier body", "ff060000734e61507058" + hello_raw, "", corrupt},
      {"bad CRC on raw data", id + "01090000bb1f1c1a68656c6c6f", "", corrupt},
      {"bad CRC on compressed data", id + "000b0000bb1f1c19051068656c6c70", "", corrupt},
      {"compressed body not snappy", id + "000b0000bb1f1c19ffffffffffffff", "", corrupt},
      {"data chunk shorter than its CRC", id + "01020000aaaa", "", corrupt},
      {"reserved unskippable chunk", id + "02010000aa" + hello_raw, "", unsupported},
      {"cut inside a chunk", id + "01090000bb1f1c1968656c", "", cut},
      {"cut inside a header", id + hello_raw + "0109", "hello", cut},
      {"good chunk then a bad one", id + hello_raw + "01090000bb1f1c1a68656c6c6f", "hello", corrupt},
  };
  for (const auto& c : cases) {
    auto [got, end] = Decode(FromHex(c.wire));
    EXPECT_EQ(ToString(got), c.want) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

TEST(SnappyStream, RoundTripAndStickyWrite) {
  // These sizes sit around the 65536-byte block limit, and the 0 must leave no trace in the data
  // read back.
  std::vector<size_t> writes = {1, 0, 65535, 65536, 65537, 100000, 3};
  size_t total = 0;
  for (size_t w : writes) total += w;
  Bytes data = Mixed(total, 3);

  asio::io_context io;
  auto [a, b] = StreamPair(io);
  auto writer = tp::NewSnappyReadWriter(*a);
  auto reader = tp::NewSnappyReadWriter(*b);
  // Writer and reader run at once: the socket buffer is smaller than the data.
  auto [got, end] = RunCoro(io, [&]() -> asio::awaitable<std::pair<Bytes, std::string>> {
    auto exec = co_await asio::this_coro::executor;
    // The detached writer borrows locals by reference. They outlive its use of them because the
    // reader reaches EOF only after a->Close(), the writer's last step.
    asio::co_spawn(exec, [&]() -> asio::awaitable<void> {
      size_t at = 0;
      for (size_t n : writes) {
        EXPECT_TRUE(co_await writer->Write(B(std::span(data).subspan(at, n))));
        at += n;
      }
      a->Close();
    }, asio::detached);
    co_return co_await ReadAll(*reader, 1000);
  }());
  EXPECT_EQ(end, "EOF");
  EXPECT_EQ(got, data);

  RecordingStream r;
  auto w = tp::NewSnappyReadWriter(r);
  RunCoro(io, [&]() -> asio::awaitable<void> {
    r.fail = errors::Error("connection reset by peer");
    EXPECT_FALSE(co_await w->Write(B(ToBytes("x"))));
    r.fail = {};
    // The stream works again here, so the old text can only come from the error the writer kept;
    // the count of 1 below confirms that "y" went nowhere.
    EXPECT_EQ(ErrorOf(co_await w->Write(B(ToBytes("y")))), "connection reset by peer");
  }());
  EXPECT_EQ(r.writes, 1);
}

TEST(SnappyStream, AboveTheCipher) {
  // Compressed first, then encrypted, as work connections stack them.
  Bytes data = Mixed(120000, 4);
  asio::io_context io;
  auto [a, b] = StreamPair(io);
  auto enc_a = tp::NewCryptoReadWriter(*a, "tok");
  auto enc_b = tp::NewCryptoReadWriter(*b, "tok");
  // Each Snappy stream takes over its cipher stream, while the cipher streams only borrow a and b,
  // which must outlive them.
  auto zip_a = tp::NewSnappyStream(std::move(*enc_a));
  auto zip_b = tp::NewSnappyStream(std::move(*enc_b));
  auto [got, end] = RunCoro(io, [&]() -> asio::awaitable<std::pair<Bytes, std::string>> {
    auto exec = co_await asio::this_coro::executor;
    asio::co_spawn(exec, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await zip_a->Write(B(data)));
      // Closed at a itself: a cipher stream made by NewCryptoReadWriter does not pass Close on, so
      // closing zip_a would leave the reader waiting.
      a->Close();
    }, asio::detached);
    co_return co_await ReadAll(*zip_b);
  }());
  EXPECT_EQ(end, "EOF");
  EXPECT_EQ(got, data);
}

TEST(SnappyStream, InteroperatesWithPythonSnappy) {
  if (!OracleAvailable()) GTEST_SKIP() << "Debian's python3-snappy is not installed";
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"short text", ToBytes("hello")},
      {"mixed, several blocks", Mixed(230000, 5)},
      {"repetitive", Bytes(150000, 'z')},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // ours -> theirs
    Bytes ours;
    bool first = true;
    // A full 70000-byte part is framed as 65536 + 4464, so full and short blocks mix within one
    // stream, with the identifier only before the first part.
    for (size_t at = 0; at < c.data.size(); at += 70000) {
      auto part = std::span(c.data).subspan(at, std::min<size_t>(70000, c.data.size() - at));
      tp::AppendSnappyFrames(part, first, ours);
      first = false;
    }
    WriteFile(dir.File("ours"), ours);
    ASSERT_EQ(Shell("/usr/bin/python3 " + OraclePath() + " decompress < " + dir.File("ours") +
                    " > " + dir.File("plain")), 0) << c.name;
    EXPECT_EQ(ReadFileBytes(dir.File("plain")), c.data) << c.name;

    // theirs -> ours
    WriteFile(dir.File("data"), c.data);
    ASSERT_EQ(Shell("/usr/bin/python3 " + OraclePath() + " compress < " + dir.File("data") +
                    " > " + dir.File("theirs")), 0) << c.name;
    // Reads of 777 bytes do not line up with blocks, so the reader must keep the rest of a block
    // between calls.
    auto [got, end] = Decode(ReadFileBytes(dir.File("theirs")), 777);
    EXPECT_EQ(end, "EOF") << c.name;
    EXPECT_EQ(got, c.data) << c.name;
  }
}
