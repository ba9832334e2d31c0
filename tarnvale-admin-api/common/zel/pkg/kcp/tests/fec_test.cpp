// The FEC datagram layout pinned with golden packets, the coding matrix
// checked against a plain GF(2^8) computation of its definition, and
// rebuilding lost data.
#include <gtest/gtest.h>

#include <string>

#include "tarnvale-admin-api/common/zel/pkg/kcp/tests/hex.h"
#include "tarnvale-admin-api/common/zel/pkg/kcp/fec.h"

namespace {

namespace kcp = tadmin::common::zel::pkg::kcp;
using Bytes = std::vector<std::uint8_t>;

using kcptest::Hex;

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    bool carry = a & 0x80;
    a = static_cast<std::uint8_t>(a << 1);
    if (carry) a ^= 0x1d;
    b >>= 1;
  }
  return r;
}

std::uint8_t Inv(std::uint8_t a) {
  for (int x = 1; x < 256; ++x)
    if (Mul(a, static_cast<std::uint8_t>(x)) == 1) return static_cast<std::uint8_t>(x);
  return 0;
}

// The definition: Vandermonde rows r^c, times the inverse of its top k rows.
std::vector<std::vector<std::uint8_t>> ReferenceMatrix(int k, int m) {
  int n = k + m;
  std::vector<std::vector<std::uint8_t>> v(n, std::vector<std::uint8_t>(k));
  for (int r = 0; r < n; ++r) {
    std::uint8_t p = 1;
    for (int c = 0; c < k; ++c) {
      v[r][c] = p;
      p = Mul(p, static_cast<std::uint8_t>(r));
    }
  }
  // Gauss-Jordan on [top | I].
  std::vector<std::vector<std::uint8_t>> a(v.begin(), v.begin() + k), inv(k, std::vector<std::uint8_t>(k));
  for (int i = 0; i < k; ++i) inv[i][i] = 1;
  for (int col = 0; col < k; ++col) {
    int piv = col;
    while (a[piv][col] == 0) ++piv;
    std::swap(a[piv], a[col]);
    std::swap(inv[piv], inv[col]);
    auto f = Inv(a[col][col]);
    for (int j = 0; j < k; ++j) {
      a[col][j] = Mul(a[col][j], f);
      inv[col][j] = Mul(inv[col][j], f);
    }
    for (int r = 0; r < k; ++r) {
      if (r == col || a[r][col] == 0) continue;
      auto g = a[r][col];
      for (int j = 0; j < k; ++j) {
        a[r][j] ^= Mul(g, a[col][j]);
        inv[r][j] ^= Mul(g, inv[col][j]);
      }
    }
  }
  std::vector<std::vector<std::uint8_t>> out(n, std::vector<std::uint8_t>(k));
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < k; ++c)
      for (int i = 0; i < k; ++i) out[r][c] ^= Mul(v[r][i], inv[i][c]);
  return out;
}

// A KCP-sized payload of `len` bytes with 8 free bytes in front.
Bytes Packet(int index, std::size_t len) {
  Bytes p(kcp::kFecHeaderSizePlus2 + len);
  for (std::size_t i = 0; i < len; ++i) p[kcp::kFecHeaderSizePlus2 + i] = static_cast<std::uint8_t>(index * 16 + i);
  return p;
}

TEST(Fec, ParityMatrixIsTheSystematicVandermonde) {
  auto parity = kcp::ParityMatrix(10, 3);
  auto ref = ReferenceMatrix(10, 3);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c) ASSERT_EQ(ref[r][c], r == c ? 1 : 0) << "not systematic at " << r << "," << c;
  for (int j = 0; j < 3; ++j)
    for (int c = 0; c < 10; ++c) EXPECT_EQ(parity[j * 10 + c], ref[10 + j][c]) << j << "," << c;
  // The rows as the README gives them.
  EXPECT_EQ(Hex(parity), "8196afb8d2c4fee80302" "9681b8afc4d2e8fe0203" "bfd6620a066fdfb70504");
}

TEST(Fec, GoldenGroup) {
  kcp::FecEncoder enc(10, 3);
  std::vector<Bytes> data;
  std::vector<Bytes> parity;
  for (int i = 0; i < 10; ++i) {
    auto p = Packet(i, 1 + i % 3);  // shards of 1 to 3 bytes
    auto out = enc.Encode(p);
    data.push_back(p);
    if (i < 9) EXPECT_TRUE(out.empty()) << i;
    else parity = out;
  }
  // seqid 0 and 1, type 0xf1, size = bytes after the header.
  EXPECT_EQ(Hex(data[0]), "00000000" "f100" "0300" "00");
  EXPECT_EQ(Hex(data[1]), "01000000" "f100" "0400" "1011");
  EXPECT_EQ(Hex(data[9]), "09000000" "f100" "0300" "90");
  ASSERT_EQ(parity.size(), 3u);
  // seqids 10..12, type 0xf2, over [size | payload] zero-padded to 5 bytes.
  EXPECT_EQ(Hex(parity[0]), "0a000000" "f200" "0d00a04f82");
  EXPECT_EQ(Hex(parity[1]), "0b000000" "f200" "6800b07c4c");
  EXPECT_EQ(Hex(parity[2]), "0c000000" "f200" "1b00c0130a");

  // The same parity from the definition.
  auto ref = ReferenceMatrix(10, 3);
  for (int j = 0; j < 3; ++j) {
    for (std::size_t b = 0; b < 5; ++b) {
      std::uint8_t sum = 0;
      for (int i = 0; i < 10; ++i) {
        std::size_t at = kcp::kFecHeaderSize + b;
        std::uint8_t v = at < data[i].size() ? data[i][at] : 0;
        sum ^= Mul(ref[10 + j][i], v);
      }
      EXPECT_EQ(parity[j][kcp::kFecHeaderSize + b], sum) << j << "," << b;
    }
  }
  // The next group starts at seqid 13.
  auto next = Packet(0, 1);
  enc.Encode(next);
  EXPECT_EQ(Hex(std::span(next).first(4)), "0d000000");
}

TEST(Fec, RebuildsUpToParityManyLostDataShards) {
  struct Case {
    std::vector<int> lost;  // shard indexes that never arrive
    std::vector<int> rebuilt;
  } cases[] = {
      {{}, {}},
      {{3}, {3}},
      {{0, 4, 9}, {0, 4, 9}},
      {{1, 10, 11}, {1}},       // parity lost too: still ten shards
      {{0, 1, 2, 3}, {}},       // too many: nothing comes back
      {{10, 11, 12}, {}},
  };
  for (const auto& c : cases) {
    kcp::FecEncoder enc(10, 3);
    kcp::FecDecoder dec(10, 3);
    std::vector<Bytes> all;
    for (int i = 0; i < 10; ++i) {
      auto p = Packet(i, 40 + 7 * i);
      auto par = enc.Encode(p);
      all.push_back(p);
      for (auto& q : par) all.push_back(q);
    }
    std::vector<Bytes> got;
    for (int i = 0; i < 13; ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      for (auto& r : dec.Decode(all[i], 0)) got.push_back(r);
      // A repeated datagram changes nothing.
      EXPECT_TRUE(dec.Decode(all[i], 0).empty());
    }
    ASSERT_EQ(got.size(), c.rebuilt.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      const auto& sent = all[c.rebuilt[k]];
      EXPECT_EQ(got[k], Bytes(sent.begin() + kcp::kFecHeaderSizePlus2, sent.end())) << c.rebuilt[k];
    }
  }
}

}  // namespace
