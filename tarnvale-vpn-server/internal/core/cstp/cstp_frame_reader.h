#pragma once
// The CSTP stream parser: frames out of a channel's plaintext.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tarnvale-vpn-server/internal/core/packet/frame.h"

namespace tvpn::internal::core {

// Splits the plaintext of a CSTP channel into frames, whatever pieces it
// arrives in. A frame whose payload is longer than kCstpMaxPayload is
// skipped whole; the header's first four bytes are not checked.
class CstpFrameReader {
 public:
  // Calls on(type, payload) for every frame completed by `data`, in order;
  // a false from `on` stops at once (what is left is not kept). False then.
  template <class F>
  bool Feed(std::span<const uint8_t> data, F&& on) {
    while (!data.empty()) {
      if (skip_ > 0) {
        const std::size_t n = skip_ < data.size() ? skip_ : data.size();
        skip_ -= n;
        data = data.subspan(n);
        continue;
      }
      if (have_ == 0 && data.size() >= kCstpHeaderSize) {
        const std::size_t len = Length(data.data());
        if (len > kCstpMaxPayload) {
          skip_ = len;
          data = data.subspan(kCstpHeaderSize);
          continue;
        }
        if (data.size() >= kCstpHeaderSize + len) {
          if (!on(data[6], data.subspan(kCstpHeaderSize, len))) return false;
          data = data.subspan(kCstpHeaderSize + len);
          continue;
        }
      }
      // A frame cut short: gathered here until it is whole.
      if (have_ < kCstpHeaderSize) {
        const std::size_t n = Take(data, kCstpHeaderSize - have_);
        data = data.subspan(n);
        if (have_ < kCstpHeaderSize) break;
        const std::size_t len = Length(part_.data());
        if (len > kCstpMaxPayload) {
          have_ = 0;
          skip_ = len;
          continue;
        }
      }
      const std::size_t len = Length(part_.data());
      data = data.subspan(Take(data, kCstpHeaderSize + len - have_));
      if (have_ < kCstpHeaderSize + len) break;
      have_ = 0;
      if (!on(part_[6], std::span<const uint8_t>(part_.data() + kCstpHeaderSize, len))) return false;
    }
    return true;
  }

 private:
  static std::size_t Length(const uint8_t* h) { return (std::size_t{h[4]} << 8) | h[5]; }
  std::size_t Take(std::span<const uint8_t> data, std::size_t want) {
    const std::size_t n = want < data.size() ? want : data.size();
    std::memcpy(part_.data() + have_, data.data(), n);
    have_ += n;
    return n;
  }

  std::array<uint8_t, kCstpHeaderSize + kCstpMaxPayload> part_{};
  std::size_t have_ = 0;  // bytes of a partial frame in part_
  std::size_t skip_ = 0;  // payload bytes of an oversize frame still to drop
};

}  // namespace tvpn::internal::core
