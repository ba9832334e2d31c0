#pragma once
// CSTP framing on the tunnel's TLS stream: "STF", version 1, payload
// length (big-endian), type, 0, payload. A DTLS datagram is the type byte,
// then the payload: the type bytes below are both channels'.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tvpn::internal::core {

inline constexpr std::size_t kCstpHeaderSize = 8;
inline constexpr std::size_t kCstpMaxPayload = 2040;  // what fits a packet buffer with its header

inline constexpr uint8_t kFrameData = 0x00;
inline constexpr uint8_t kFrameDpdRequest = 0x03;
inline constexpr uint8_t kFrameDpdResponse = 0x04;
inline constexpr uint8_t kFrameDisconnect = 0x05;
inline constexpr uint8_t kFrameKeepalive = 0x07;
inline constexpr uint8_t kFrameCompressed = 0x08;

inline constexpr std::array<uint8_t, kCstpHeaderSize> plHeader = {'S', 'T', 'F', 0x01, 0x00, 0x00, 0x00, 0x00};

inline void PutCstpHeader(uint8_t* out, std::size_t length, uint8_t type) {
  for (std::size_t i = 0; i < kCstpHeaderSize; ++i) out[i] = plHeader[i];
  out[4] = static_cast<uint8_t>(length >> 8);
  out[5] = static_cast<uint8_t>(length);
  out[6] = type;
}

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
