/*
 * Checks the key derivation, the stream cipher, the stream layer and the single-packet form
 * against fixed values and the openssl command line, so that a mistake shared by both directions
 * cannot hide behind a round trip. Stream tests either join two ends with StreamPair and drive
 * them through RunCoro, or write into a RecordingStream that keeps the bytes, counts writes and
 * closes, and can be told to fail. The expected wire form is a 16-byte IV followed by ciphertext
 * as long as the plaintext.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/tests/test_support.h"

using namespace zel_test;

namespace {

std::string KeyHex(std::string_view text) { return Hex(tp::DeriveKey(text)); }

// openssl as the independent implementation of AES-128-CFB.
Bytes OpenSslCfb(bool decrypt, std::string_view keyHex, std::span<const std::uint8_t> iv,
                 std::span<const std::uint8_t> input) {
  // Binary data goes through files, which avoids quoting it for the shell; key and IV are hex and
  // need no quoting. CFB needs no padding, so the output is as long as the input.
  TempDir dir;
  WriteFile(dir.File("in"), input);
  std::string cmd = "openssl enc -aes-128-cfb" + std::string(decrypt ? " -d" : "") + " -K " +
                    std::string(keyHex) + " -iv " + Hex(iv) + " -in " + dir.File("in") +
                    " -out " + dir.File("out");
  EXPECT_EQ(Shell(cmd), 0) << cmd;
  return ReadFileBytes(dir.File("out"));
}

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

}  // namespace

TEST(KeyDerivation, MatchesIndependentVectors) {
  // Computed apart from this code, with the salt "xqj" and 64 iterations.
  EXPECT_EQ(KeyHex(""), "d71df2fa7e3faf4730d7264a46da569e");
  EXPECT_EQ(KeyHex("token123"), "35217647586296cd86b1151a74082a01");
  // More texts against openssl's PBKDF2 (long, non-ASCII, with blanks).
  for (std::string text : {std::string(100, 'k'), std::string("密钥 with blanks"), std::string("a")}) {
    TempDir dir;
    // hexpass carries the text as hex digits, so blanks and non-ASCII bytes reach openssl
    // untouched by the shell.
    std::string cmd = "openssl kdf -keylen 16 -kdfopt digest:SHA1 -kdfopt hexpass:" +
                      Hex(ToBytes(text)) + " -kdfopt salt:xqj -kdfopt iter:64 -binary -out " +
                      dir.File("key") + " PBKDF2";
    ASSERT_EQ(Shell(cmd), 0) << cmd;
    EXPECT_EQ(KeyHex(text), Hex(ReadFileBytes(dir.File("key")))) << text;
  }
}

// The two parts must encrypt as one 7-byte text. The first key stream byte is 7b xor 7a = 01; were
// the stream to restart for "hello", its h (68) would become 69, but the third byte expected is
// a4.
TEST(StreamCipher, KeyStreamContinuesAcrossCalls) {
  tp::CipherIv iv;
  std::iota(iv.begin(), iv.end(), 0);
  tp::CfbCipher enc(tp::DeriveKey(""), iv, tp::CfbCipher::Mode::kEncrypt);
  Bytes out;
  for (std::string_view part : {"{}", "hello"}) {
    Bytes in = ToBytes(part), ct(in.size());
    enc.Apply(in, ct);
    out.insert(out.end(), ct.begin(), ct.end());
  }
  EXPECT_EQ(Hex(out), "7a74a45526c0ef");
}

TEST(CryptoStream, WriterInteroperatesWithOpenSsl) {
  const std::string key = "token123";
  Bytes plain = RandomBytes(70000, 1);
  // Writes of uneven sizes, an empty one first: the ciphertext must be what
  // one pass over the whole text gives.
  std::vector<size_t> sizes = {0, 1, 15, 16, 17, 0, 1000, 4096, 33, 64822};
  asio::io_context io;
  auto [a, b] = StreamPair(io);
  auto writer = tp::NewCryptoReadWriter(*a, key);
  ASSERT_TRUE(writer);
  Bytes wire = RunCoro(io, [&]() -> asio::awaitable<Bytes> {
    size_t at = 0;
    for (size_t n : sizes) {
      auto w = co_await (*writer)->Write(B(std::span(plain).subspan(at, n)));
      EXPECT_TRUE(w);
      at += n;
    }
    EXPECT_EQ(at, plain.size());
    a->Close();
    auto [all, end] = co_await ReadAll(*b);
    EXPECT_EQ(end, "EOF");
    co_return all;
  }());
  ASSERT_EQ(wire.size(), tp::kIvSize + plain.size()) << "the cipher adds exactly the IV";
  auto iv = std::span(wire).first(tp::kIvSize);
  auto body = std::span(wire).subspan(tp::kIvSize);
  // Checked both ways: openssl recovers the plaintext with the IV from the wire, and its own
  // encryption under that IV gives the same ciphertext.
  EXPECT_EQ(OpenSslCfb(true, KeyHex(key), iv, body), plain);
  EXPECT_EQ(OpenSslCfb(false, KeyHex(key), iv, plain), Bytes(body.begin(), body.end()));
}

TEST(CryptoStream, ReaderDecryptsOpenSslOutput) {
  const std::string key = "";  // the admin program renders an empty token
  Bytes plain = RandomBytes(10000, 2);
  Bytes iv = FromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  Bytes wire = iv;
  Bytes ct = OpenSslCfb(false, KeyHex(key), iv, plain);
  wire.insert(wire.end(), ct.begin(), ct.end());
  // The piece is the size of the plaintext reads. 1 and 7 are below the IV's 16 bytes, so the
  // reader must gather the whole IV however little the caller asks for.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
    asio::io_context io;
    auto [a, b] = StreamPair(io);
    auto reader = tp::NewCryptoReadWriter(*b, key);
    ASSERT_TRUE(reader);
    auto [got, end] = RunCoro(io, [&]() -> asio::awaitable<std::pair<Bytes, std::string>> {
      EXPECT_TRUE(co_await a->Write(B(wire)));
      a->Close();
      co_return co_await ReadAll(**reader, piece);
    }());
    EXPECT_EQ(end, "EOF");
    EXPECT_EQ(got, plain) << "read in pieces of " << piece;
  }
}

// The two directions are independent: the write side picks its own IV, the read side takes the one
// that arrives first.
TEST(CryptoStream, FreshIvPerStreamAndDirection) {
  asio::io_context io;
  auto [a, b] = StreamPair(io);
  auto a1 = tp::NewCryptoReadWriter(*a, "k");
  auto b1 = tp::NewCryptoReadWriter(*b, "k");
  ASSERT_TRUE(a1 && b1);
  // Both ends send, then read what the other sent: each reader takes the
  // IV its peer's writer chose.
  RunCoro(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await (*a1)->Write(B(ToBytes("from a"))));
    EXPECT_TRUE(co_await (*b1)->Write(B(ToBytes("from b"))));
    Bytes buf(64);
    auto n = co_await (*b1)->ReadSome(W(buf));
    EXPECT_EQ(ToString(std::span(buf).first(n.value_or(0))), "from a");
    n = co_await (*a1)->ReadSome(W(buf));
    EXPECT_EQ(ToString(std::span(buf).first(n.value_or(0))), "from b");
  }());

  // Same key text and data on two new streams: different bytes.
  RecordingStream r1, r2;
  auto s1 = tp::NewCryptoReadWriter(r1, "k");
  auto s2 = tp::NewCryptoReadWriter(r2, "k");
  RunCoro(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await (*s1)->Write(B(ToBytes("same data"))));
    EXPECT_TRUE(co_await (*s2)->Write(B(ToBytes("same data"))));
  }());
  EXPECT_NE(r1.written, r2.written);
  for (auto* r : {&r1, &r2}) {
    // Different bytes alone would prove little; each recording must still decrypt to the text with
    // its own leading IV.
    auto iv = std::span(r->written).first(tp::kIvSize);
    EXPECT_EQ(ToString(OpenSslCfb(true, KeyHex("k"), iv, std::span(r->written).subspan(tp::kIvSize))),
              "same data");
  }
}

// An empty first write is not a no-op: it sends the IV, so the peer's reader can get past it even
// if no data follows.
TEST(CryptoStream, EmptyFirstWriteCarriesOnlyTheIv) {
  asio::io_context io;
  RecordingStream r;
  auto s = tp::NewCryptoReadWriter(r, "k");
  RunCoro(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await (*s)->Write({}));
    EXPECT_EQ(r.written.size(), tp::kIvSize);
    EXPECT_TRUE(co_await (*s)->Write({}));
    EXPECT_EQ(r.written.size(), tp::kIvSize) << "the IV goes once";
  }());
}

// An end before the first IV byte is a normal EOF, as from a peer that never wrote; an end after 1
// to 15 bytes is a cut.
TEST(CryptoStream, ShortIvAndStickyErrors) {
  struct Case {
    const char* name;
    size_t peer_sends;  // bytes before the peer closes
    std::string want;
  } cases[] = {
      {"peer closes at once", 0, "EOF"},
      {"peer sends 10 of 16 IV bytes", 10, "unexpected EOF"},
      {"peer sends 15 of 16 IV bytes", 15, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [a, b] = StreamPair(io);
    auto reader = tp::NewCryptoReadWriter(*b, "k");
    RunCoro(io, [&]() -> asio::awaitable<void> {
      Bytes junk(c.peer_sends, 0x55);
      if (!junk.empty()) {
        EXPECT_TRUE(co_await a->Write(B(junk)));
      }
      a->Close();
      Bytes buf(8);
      auto first = co_await (*reader)->ReadSome(W(buf));
      EXPECT_FALSE(first) << c.name;
      EXPECT_EQ(ErrorOf(first), c.want) << c.name;
      auto again = co_await (*reader)->ReadSome(W(buf));
      EXPECT_EQ(ErrorOf(again), c.want) << c.name << ": the error sticks";
    }());
  }

  // A failed write stays failed with the same error, and nothing more
  // reaches the stream below, even once it works again.
  asio::io_context io;
  RecordingStream r;
  auto w = tp::NewCryptoReadWriter(r, "k");
  RunCoro(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await (*w)->Write(B(ToBytes("ok"))));
    r.fail = errors::Error("write: broken pipe");
    auto failed = co_await (*w)->Write(B(ToBytes("lost")));
    EXPECT_FALSE(failed);
    // With the stream working again, the old error text can only come from what the writer itself
    // remembers.
    r.fail = {};
    auto later = co_await (*w)->Write(B(ToBytes("later")));
    EXPECT_EQ(ErrorOf(later), "write: broken pipe");
  }());
  // The IV and "ok" go down as one write and the refused "lost" is the second; "later" must not
  // reach the stream, or this would be 3.
  EXPECT_EQ(r.writes, 2);
  EXPECT_EQ(r.written.size(), tp::kIvSize + 2);
}

// NewCryptoReadWriter takes a reference and leaves closing to the caller; NewCryptoStream takes
// the unique_ptr and passes Close on. raw stays valid for the count because s still holds the
// stream.
TEST(CryptoStream, CloseOnlyWhenOwning) {
  RecordingStream borrowed;
  auto rw = tp::NewCryptoReadWriter(borrowed, "k");
  (*rw)->Close();
  EXPECT_EQ(borrowed.closes, 0) << "the owner closes the connection";

  auto owned = std::make_unique<RecordingStream>();
  auto* raw = owned.get();
  auto s = tp::NewCryptoStream(std::move(owned), "k");
  (*s)->Close();
  EXPECT_EQ(raw->closes, 1);
}

TEST(Packet, FormAndShortInput) {
  Bytes msg = ToBytes(R"({"transaction_id":"abc"})");
  auto packet = tp::EncodePacket(msg, "sk");
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->size(), tp::kIvSize + msg.size());
  auto iv = std::span(*packet).first(tp::kIvSize);
  EXPECT_EQ(OpenSslCfb(true, KeyHex("sk"), iv, std::span(*packet).subspan(tp::kIvSize)), msg);
  EXPECT_EQ(tp::DecodePacket(*packet, "sk").value(), msg);
  // Decoding with another key succeeds and gives other bytes, because a packet is only IV and
  // ciphertext, with nothing to check the key against.
  EXPECT_NE(tp::DecodePacket(*packet, "other").value(), msg);

  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{0, false}, {15, false}, {16, true}, {17, true}};
  // 16 bytes are a bare IV and decode to an empty message; 17 give one byte.
  for (const auto& c : cases) {
    Bytes p(c.size, 1);
    auto got = tp::DecodePacket(p, "sk");
    EXPECT_EQ(got.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(got.error().What(), "ciphertext too short");
    }
    if (c.ok) {
      EXPECT_EQ(got->size(), c.size - tp::kIvSize);
    }
  }
}
