#pragma once
// CSTP framing on the tunnel's TLS stream: "STF", version 1, payload
// length (big-endian), type, 0, payload. A DTLS datagram is the type byte,
// then the payload: the type bytes below are both channels'.
#include <array>
#include <cstddef>
#include <cstdint>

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

}  // namespace tvpn::internal::core
