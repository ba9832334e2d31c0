#include "lib/lzs/lzs_codec.h"

#include <optional>

#include "lib/lzs/lzs_format.h"

namespace tv::lzs {
namespace {

using namespace format;

// Reads bits most significant first; running past the end is reported,
// never read.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::optional<std::uint32_t> Get(int count) {
    while (bits_ < count) {
      if (pos_ == in_.size()) return std::nullopt;
      acc_ = (acc_ << 8) | in_[pos_++];
      bits_ += 8;
    }
    bits_ -= count;
    return static_cast<std::uint32_t>(acc_ >> bits_) & ((1u << count) - 1);
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  int bits_ = 0;
};

using codec::Result;

Result Fail(Error e) { return {0, e}; }

// Decodes a length code; stops early once the length exceeds `room`, so a
// long run of 1111 nibbles cannot spin past any useful size.
Result GetLength(BitReader& r, std::size_t room) {
  auto v = r.Get(2);
  if (!v) return Fail(Error::Truncated);
  if (*v < 3) return {*v + 2, {}};
  v = r.Get(2);
  if (!v) return Fail(Error::Truncated);
  if (*v < 3) return {*v + 5, {}};
  std::size_t len = 8;
  for (;;) {
    v = r.Get(4);
    if (!v) return Fail(Error::Truncated);
    len += *v;
    if (*v != 0b1111u) return {len, {}};
    if (len > room) return Fail(Error::DestinationTooSmall);
  }
}

}  // namespace

namespace codec {

Result Uncompress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst) {
  if (src.empty()) return Fail(Error::EmptyInput);
  if (dst.empty()) return Fail(Error::EmptyDestination);

  BitReader r(src);
  std::size_t out = 0;
  for (;;) {
    const auto flag = r.Get(1);
    if (!flag) return Fail(Error::Truncated);
    if (*flag == 0) {
      const auto byte = r.Get(8);
      if (!byte) return Fail(Error::Truncated);
      if (out == dst.size()) return Fail(Error::DestinationTooSmall);
      dst[out++] = static_cast<std::uint8_t>(*byte);
      continue;
    }
    const auto form = r.Get(1);
    if (!form) return Fail(Error::Truncated);
    const auto offset = r.Get(*form == 1 ? kShortOffsetWidth : kLongOffsetWidth);
    if (!offset) return Fail(Error::Truncated);
    if (*offset == 0) {
      if (*form == 1) break;  // end marker
      return Fail(Error::Malformed);
    }
    const auto len = GetLength(r, dst.size() - out);
    if (len.size == 0) return len;
    if (*offset > out) return Fail(Error::Malformed);
    if (len.size > dst.size() - out) return Fail(Error::DestinationTooSmall);
    // Byte by byte: the source may overlap what is being written.
    const std::size_t from = out - *offset;
    for (std::size_t i = 0; i < len.size; ++i) dst[out + i] = dst[from + i];
    out += len.size;
  }
  if (out == 0) return Fail(Error::EmptyResult);
  return {out, {}};
}

}  // namespace codec

}  // namespace tv::lzs
