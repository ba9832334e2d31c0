#pragma once
// Forward error correction under KCP: every datagram carries a FEC header,
// and after each group of dataShards data datagrams the sender adds
// parityShards Reed-Solomon parity datagrams, from which the receiver
// rebuilds up to parityShards lost data datagrams of the group.
//
// Layout (little-endian):
//   data:   seqid (4) | 0xf1 0x00 (2) | size (2) | KCP segments (size - 2)
//   parity: seqid (4) | 0xf2 0x00 (2) | parity bytes
// seqid counts datagrams, data and parity alike; the group of a datagram
// is seqid - seqid % (dataShards + parityShards), its shard index
// seqid % (dataShards + parityShards), data first. The coded bytes of a
// data shard are its size field and segments, zero-padded to the longest
// shard of the group; parity shard j is the GF(2^8) (polynomial 0x11d)
// sum over data shards i of M[dataShards + j][i] * shard i, where M is the
// Vandermonde matrix V[r][c] = r^c made systematic: M = V * inverse(top
// dataShards rows of V). seqid wraps to 0 after the largest multiple of the
// group size below 2^32.
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace tadmin::common::zel::pkg::kcp {

inline constexpr std::size_t kFecHeaderSize = 6;
inline constexpr std::size_t kFecHeaderSizePlus2 = 8;
inline constexpr std::uint16_t kFecTypeData = 0xf1;
inline constexpr std::uint16_t kFecTypeParity = 0xf2;

// The parityShards x dataShards coefficients of the parity rows of M.
std::vector<std::uint8_t> ParityMatrix(int dataShards, int parityShards);

class FecEncoder {
 public:
  FecEncoder(int dataShards, int parityShards);
  ~FecEncoder();
  FecEncoder(const FecEncoder&) = delete;
  FecEncoder& operator=(const FecEncoder&) = delete;

  // `packet` has kFecHeaderSizePlus2 free bytes in front of its KCP
  // segments; fills them in. Returns the parity datagrams once a group of
  // data is complete, else nothing.
  std::vector<std::vector<std::uint8_t>> Encode(std::span<std::uint8_t> packet);

 private:
  struct Impl;
  Impl* impl_;
};

class FecDecoder {
 public:
  FecDecoder(int dataShards, int parityShards);
  ~FecDecoder();
  FecDecoder(const FecDecoder&) = delete;
  FecDecoder& operator=(const FecDecoder&) = delete;

  // Takes one datagram with a FEC header (data or parity); gives the KCP
  // segments of data datagrams rebuilt thanks to it (size field stripped).
  // `now` in milliseconds ages out groups that will never complete.
  std::vector<std::vector<std::uint8_t>> Decode(std::span<const std::uint8_t> packet, std::uint32_t now);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tadmin::common::zel::pkg::kcp
