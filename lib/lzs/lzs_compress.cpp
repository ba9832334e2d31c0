/*
 * Greedy one-pass compressor: at each position Compress asks MatchFinder for an earlier string,
 * sends either that string or one literal to BitWriter, then inserts the consumed positions so
 * that later searches can find them. Searching has to come before inserting, or a position would
 * match itself at offset 0. BitWriter remembers running out of room, and Compress checks for that
 * after each token and again after the final padding.
 */
#include "lib/lzs/lzs_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/lzs/lzs_format.h"

namespace tv::lzs {
namespace {

using namespace format;

// Accumulates bits most significant first; refuses to write past the end.
class BitWriter {
 public:
  explicit BitWriter(std::span<std::uint8_t> out) : out_(out) {}

  // value must fit in count bits, or it would spill into bits queued before it. Written bits stay
  // in acc_ above bits_ and the cast to a byte drops them: literal 'A' is 0 01000001, giving 0x20
  // and leaving a single 1 bit queued.
  void Put(std::uint32_t value, int count) {
    acc_ = (acc_ << count) | value;
    bits_ += count;
    while (bits_ >= 8) {
      bits_ -= 8;
      if (pos_ == out_.size()) {
        overflow_ = true;
        return;
      }
      out_[pos_++] = static_cast<std::uint8_t>(acc_ >> bits_);
    }
  }

  void Flush() {
    if (bits_ > 0) Put(0, 8 - bits_);
  }

  bool overflow() const { return overflow_; }
  std::size_t size() const { return pos_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  int bits_ = 0;
  bool overflow_ = false;
};

// len must be at least 2, or len - 2 wraps. A remainder of 15 still needs a closing nibble: 23
// gives n = 15, so 1111, then 1111 from the loop and 0000 to stop the decoder.
void PutLength(BitWriter& w, std::size_t len) {
  if (len <= 4) {
    w.Put(static_cast<std::uint32_t>(len - 2), 2);
  } else if (len <= 7) {
    w.Put(0b1100u | static_cast<std::uint32_t>(len - 5), 4);
  } else {
    w.Put(0b1111u, 4);
    std::size_t n = len - 8;
    for (; n >= 15; n -= 15) w.Put(0b1111u, 4);
    w.Put(static_cast<std::uint32_t>(n), 4);
  }
}

void PutString(BitWriter& w, std::uint32_t offset, std::size_t len) {
  if (offset <= kMaxShortOffset)
    w.Put(kShortPrefix | offset, kShortOffsetBits);
  else
    w.Put(kLongPrefix | offset, kLongOffsetBits);
  PutLength(w, len);
}

// Hash chains over two-byte prefixes, the shortest string worth coding.
// Positions are stored plus one so that a zeroed head table means empty.
class MatchFinder {
 public:
  static constexpr int kHashBits = 12;
  static constexpr int kMaxChain = 16;

  explicit MatchFinder(std::span<const std::uint8_t> src) : src_(src) {
    std::memset(head_.data(), 0, sizeof head_);
  }

  void Insert(std::size_t pos) {
    if (pos + 1 >= src_.size()) return;
    std::uint32_t& h = head_[Hash(pos)];
    prev_[pos & (kWindow - 1)] = h;
    h = static_cast<std::uint32_t>(pos + 1);
  }

  // Longest earlier string within the window matching at pos; on equal
  // length the nearest wins, as a short offset costs fewer bits.
  struct Match {
    std::size_t len = 0;
    std::uint32_t offset = 0;
  };
  Match Find(std::size_t pos) const {
    Match best;
    if (pos + kMinMatch > src_.size()) return best;
    const std::size_t limit = src_.size() - pos;
    const std::uint8_t* cur = src_.data() + pos;
    std::uint32_t cand = head_[Hash(pos)];
    // The cap bounds the work on repetitive input; a longer match deeper in the chain is then
    // missed, which costs size but not correctness.
    for (int chain = 0; cand != 0 && chain < kMaxChain; ++chain) {
      const std::size_t at = cand - 1;
      const std::size_t offset = pos - at;
      // Chains run from newest to oldest, so the remaining candidates are out of reach too, and
      // their prev_ slots may have been reused.
      if (offset > kMaxOffset) break;
      const std::uint8_t* old = src_.data() + at;
      // Different byte pairs can share a hash, hence the check of both bytes; the byte at best.len
      // rules out candidates that cannot beat the current best.
      if (old[0] == cur[0] && old[1] == cur[1] &&
          (best.len < 2 || (best.len < limit && old[best.len] == cur[best.len]))) {
        std::size_t len = 2;
        while (len < limit && old[len] == cur[len]) ++len;
        if (len > best.len) {
          best = {len, static_cast<std::uint32_t>(offset)};
          if (len == limit) break;
        }
      }
      cand = prev_[at & (kWindow - 1)];
    }
    return best;
  }

 private:
  std::size_t Hash(std::size_t pos) const {
    const std::uint32_t v = (std::uint32_t{src_[pos]} << 8) | src_[pos + 1];
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  std::span<const std::uint8_t> src_;
  std::array<std::uint32_t, std::size_t{1} << kHashBits> head_;
  std::array<std::uint32_t, kWindow> prev_;
};

codec::Result Fail(Error e) { return {0, e}; }

}  // namespace

namespace codec {

Result Compress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
  if (src.empty()) return Fail(Error::EmptyInput);
  if (dst.empty()) return Fail(Error::EmptyDestination);

  BitWriter w(dst);
  MatchFinder finder(src);
  std::size_t pos = 0;
  while (pos < src.size()) {
    const MatchFinder::Match m = finder.Find(pos);
    if (m.len >= kMinMatch) {
      PutString(w, m.offset, m.len);
      for (std::size_t end = pos + m.len; pos < end; ++pos) finder.Insert(pos);
    } else {
      w.Put(src[pos], kLiteralBits);
      finder.Insert(pos++);
    }
    if (w.overflow()) return Fail(Error::DestinationTooSmall);
  }
  w.Put(kEndMarker, kEndMarkerBits);
  w.Flush();
  if (w.overflow()) return Fail(Error::DestinationTooSmall);
  return {w.size(), {}};
}

}  // namespace codec

}  // namespace tv::lzs
