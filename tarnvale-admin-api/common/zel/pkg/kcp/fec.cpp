/*
 * Adds Reed-Solomon parity to numbered datagrams on the sending side and rebuilds lost data
 * datagrams on the receiving side, with ISA-L doing the GF(2^8) arithmetic. Both classes derive
 * their coefficients from the same Systematic matrix, so the two ends must be built with the same
 * shard counts. Encode stamps a header on each packet in place, keeps a copy, and codes parity
 * once the group is full. Decode holds packets sorted by seqid, works on the one group the new
 * packet belongs to, and drops that group once it has enough shards.
 */
#include "tarnvale-admin-api/common/zel/pkg/kcp/fec.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>

namespace tadmin::common::zel::pkg::kcp {

namespace {

// Received packets kept, in groups, while their group may still be rebuilt.
constexpr int kRxGroups = 3;
constexpr std::uint32_t kExpireMs = 60000;

std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Signed distance from b to a that survives wraparound: Diff(2, 0xfffffffe) is 4, so 2 counts as
// later. Holds for distances below 2^31.
std::int32_t Diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

std::uint8_t GfPow(std::uint8_t a, int n) {
  std::uint8_t r = 1;
  for (int i = 0; i < n; ++i) r = gf_mul(r, a);
  return r;
}

// The whole (data + parity) x data systematic matrix, row-major.
std::vector<std::uint8_t> Systematic(int k, int m) {
  // Row r holds the powers of r, and row 0 is 1, 0, 0... because GfPow(0, 0) is 1. Any k rows are
  // independent as long as r differs as a byte, so k + m must not exceed 256.
  int n = k + m;
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n * k));
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < k; ++c) v[static_cast<std::size_t>(r * k + c)] = GfPow(static_cast<std::uint8_t>(r), c);
  // gf_invert_matrix overwrites its input, so the top square is copied out and v stays whole for
  // the product below.
  std::vector<std::uint8_t> top(v.begin(), v.begin() + k * k), inv(static_cast<std::size_t>(k * k));
  gf_invert_matrix(top.data(), inv.data(), k);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n * k));
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < k; ++c) {
      std::uint8_t sum = 0;
      for (int i = 0; i < k; ++i) sum ^= gf_mul(v[static_cast<std::size_t>(r * k + i)], inv[static_cast<std::size_t>(i * k + c)]);
      out[static_cast<std::size_t>(r * k + c)] = sum;
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> ParityMatrix(int dataShards, int parityShards) {
  auto full = Systematic(dataShards, parityShards);
  return std::vector<std::uint8_t>(full.begin() + dataShards * dataShards, full.end());
}

struct FecEncoder::Impl {
  int k, m;
  std::uint32_t next = 0;
  std::uint32_t paws;
  std::vector<std::vector<std::uint8_t>> cache;  // the group's data shards, from their size field
  std::vector<std::uint8_t> tables;
};

FecEncoder::FecEncoder(int dataShards, int parityShards) : impl_(new Impl) {
  impl_->k = dataShards;
  impl_->m = parityShards;
  std::uint32_t shard_size = static_cast<std::uint32_t>(dataShards + parityShards);
  // Largest multiple of the group size that fits: with 10 + 3 shards it is 4294967287, so the last
  // seqid used is 4294967286. Wrapping there keeps seqid % 13 equal to the shard index.
  impl_->paws = 0xffffffffu / shard_size * shard_size;
  auto parity = ParityMatrix(dataShards, parityShards);
  impl_->tables.resize(static_cast<std::size_t>(32 * dataShards * parityShards));
  ec_init_tables(dataShards, parityShards, parity.data(), impl_->tables.data());
}

FecEncoder::~FecEncoder() { delete impl_; }

std::vector<std::vector<std::uint8_t>> FecEncoder::Encode(std::span<std::uint8_t> packet) {
  auto& s = *impl_;
  Put32(packet.data(), s.next);
  Put16(packet.data() + 4, kFecTypeData);
  // The size counts its own two bytes: 100 bytes of segments make a packet of 108 and a size of
  // 102. It is written before the copy below because it is part of the coded bytes.
  Put16(packet.data() + 6, static_cast<std::uint16_t>(packet.size() - kFecHeaderSize));
  s.next = s.next + 1;
  s.cache.emplace_back(packet.begin() + kFecHeaderSize, packet.end());
  if (static_cast<int>(s.cache.size()) < s.k) return {};

  // Coding needs equal lengths. Bodies of 102 and 50 bytes both become 102 here, in the cached
  // copies alone; the caller's packets keep their length.
  std::size_t maxlen = 0;
  for (const auto& c : s.cache) maxlen = std::max(maxlen, c.size());
  for (auto& c : s.cache) c.resize(maxlen, 0);
  std::vector<std::vector<std::uint8_t>> out(static_cast<std::size_t>(s.m),
                                             std::vector<std::uint8_t>(kFecHeaderSize + maxlen));
  std::vector<unsigned char*> data, coding;
  for (auto& c : s.cache) data.push_back(c.data());
  for (auto& p : out) coding.push_back(p.data() + kFecHeaderSize);
  ec_encode_data(static_cast<int>(maxlen), s.k, s.m, s.tables.data(), data.data(), coding.data());
  for (auto& p : out) {
    Put32(p.data(), s.next);
    Put16(p.data() + 4, kFecTypeParity);
    // Only parity needs the modulo, since paws is a multiple of the group size and a group ends
    // with its parity.
    s.next = (s.next + 1) % s.paws;
  }
  s.cache.clear();
  return out;
}

struct FecDecoder::Impl {
  struct Packet {
    std::uint32_t seqid;
    std::uint16_t flag;
    std::uint32_t ts;
    std::vector<std::uint8_t> body;  // after the 6-byte header
  };
  int k, m;
  std::vector<std::uint8_t> matrix;  // (k + m) x k
  std::deque<Packet> rx;             // ordered by seqid
};

FecDecoder::FecDecoder(int dataShards, int parityShards) : impl_(new Impl) {
  impl_->k = dataShards;
  impl_->m = parityShards;
  impl_->matrix = Systematic(dataShards, parityShards);
}

FecDecoder::~FecDecoder() { delete impl_; }

std::vector<std::vector<std::uint8_t>> FecDecoder::Decode(std::span<const std::uint8_t> packet, std::uint32_t now) {
  auto& s = *impl_;
  std::vector<std::vector<std::uint8_t>> recovered;
  if (packet.size() < kFecHeaderSize) return recovered;
  const std::uint32_t n = static_cast<std::uint32_t>(s.k + s.m);
  Impl::Packet in{Get32(packet.data()), Get16(packet.data() + 4), now,
                  std::vector<std::uint8_t>(packet.begin() + kFecHeaderSize, packet.end())};
  if (in.flag != kFecTypeData && in.flag != kFecTypeParity) return recovered;

  // Insert in order; a repeated seqid is dropped.
  auto it = s.rx.end();
  // Searches from the back, as a packet that arrives in order belongs there and stops at the first
  // step.
  while (it != s.rx.begin()) {
    auto prev = std::prev(it);
    if (prev->seqid == in.seqid) return recovered;
    if (Diff(in.seqid, prev->seqid) > 0) break;
    it = prev;
  }
  std::uint32_t begin = in.seqid - in.seqid % n, end = begin + n - 1;
  s.rx.insert(it, std::move(in));

  // The packets of this group that are here.
  std::vector<const Impl::Packet*> shards(n, nullptr);
  std::size_t first = s.rx.size(), count = 0;
  int data_here = 0;
  std::size_t maxlen = 0;
  for (std::size_t i = 0; i < s.rx.size(); ++i) {
    const auto& p = s.rx[i];
    if (Diff(p.seqid, begin) < 0) continue;
    if (Diff(p.seqid, end) > 0) break;
    // The pointers lead into rx, so nothing may be inserted or erased until the rebuild is done.
    shards[p.seqid % n] = &p;
    if (first == s.rx.size()) first = i;
    ++count;
    if (p.flag == kFecTypeData) ++data_here;
    maxlen = std::max(maxlen, p.body.size());
  }
  // rx is sorted by seqid, so the group's packets sit next to each other and one range covers
  // them.
  auto drop_group = [&] { s.rx.erase(s.rx.begin() + static_cast<std::ptrdiff_t>(first),
                                     s.rx.begin() + static_cast<std::ptrdiff_t>(first + count)); };
  if (data_here == s.k) {
    drop_group();
  } else if (static_cast<int>(count) >= s.k) {
    // Rows of the shards at hand (the first k), inverted, give the data.
    std::vector<int> have, missing;
    // Takes data shards before parity. With k = 3, m = 2 and shard 1 lost, shards 0, 2 and 3 give
    // have = {0, 2, 3} and missing = {1}; row 1 of the inverse then turns those three bodies into
    // shard 1.
    for (std::uint32_t i = 0; i < n && static_cast<int>(have.size()) < s.k; ++i)
      if (shards[i]) have.push_back(static_cast<int>(i));
    for (int i = 0; i < s.k; ++i)
      if (!shards[static_cast<std::size_t>(i)]) missing.push_back(i);
    std::vector<std::uint8_t> sub(static_cast<std::size_t>(s.k * s.k)), inv(sub.size());
    for (int r = 0; r < s.k; ++r)
      std::memcpy(&sub[static_cast<std::size_t>(r * s.k)], &s.matrix[static_cast<std::size_t>(have[static_cast<std::size_t>(r)] * s.k)],
                  static_cast<std::size_t>(s.k));
    if (gf_invert_matrix(sub.data(), inv.data(), s.k) == 0) {
      std::vector<std::uint8_t> rows;
      for (int mi : missing)
        rows.insert(rows.end(), inv.begin() + mi * s.k, inv.begin() + (mi + 1) * s.k);
      std::vector<std::uint8_t> tables(static_cast<std::size_t>(32 * s.k) * missing.size());
      ec_init_tables(s.k, static_cast<int>(missing.size()), rows.data(), tables.data());
      std::vector<std::vector<std::uint8_t>> padded;
      std::vector<unsigned char*> src, dst;
      // At least one shard here is parity, whose body has the padded length of the whole group, so
      // maxlen is that length even if the longest data shard is the lost one.
      for (int h : have) {
        padded.push_back(shards[static_cast<std::size_t>(h)]->body);
        padded.back().resize(maxlen, 0);
      }
      for (auto& p : padded) src.push_back(p.data());
      std::vector<std::vector<std::uint8_t>> out(missing.size(), std::vector<std::uint8_t>(maxlen));
      for (auto& o : out) dst.push_back(o.data());
      ec_encode_data(static_cast<int>(maxlen), s.k, static_cast<int>(missing.size()), tables.data(), src.data(), dst.data());
      for (auto& o : out) {
        if (o.size() < 2) continue;
        // The rebuilt body starts with the size field, which tells segments from padding: size 102
        // gives bytes 2 to 101, 100 bytes in all.
        std::size_t size = Get16(o.data());
        if (size < 2 || size > o.size()) continue;  // not a data shard that was sent
        recovered.emplace_back(o.begin() + 2, o.begin() + static_cast<std::ptrdiff_t>(size));
      }
    }
    drop_group();
  }

  while (s.rx.size() > static_cast<std::size_t>(kRxGroups) * n) s.rx.pop_front();
  while (!s.rx.empty() && Diff(now, s.rx.front().ts) > static_cast<std::int32_t>(kExpireMs)) s.rx.pop_front();
  return recovered;
}

}  // namespace tadmin::common::zel::pkg::kcp
