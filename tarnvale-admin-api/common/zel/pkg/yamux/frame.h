#pragma once
// The multiplexer's wire format: every frame starts with a 12-byte header
//   version (1) | type (1) | flags (2) | stream id (4) | length (4)
// in network byte order. Data frames carry `length` bytes of payload; for a
// window update the length is the credit added, for a ping an opaque value
// echoed back, for a go-away the reason code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tadmin::common::zel::pkg::yamux {

inline constexpr std::uint8_t kProtoVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;

enum class FrameType : std::uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

// Flags of data and window-update frames (SYN and ACK also mark pings).
inline constexpr std::uint16_t kFlagSYN = 1;  // opens a stream / asks for a ping answer
inline constexpr std::uint16_t kFlagACK = 2;  // accepts a stream / answers a ping
inline constexpr std::uint16_t kFlagFIN = 4;  // the sender's half is closed
inline constexpr std::uint16_t kFlagRST = 8;  // the stream is reset

enum class GoAwayCode : std::uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

// Both ends start every stream with this much credit in each direction.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

struct Header {
  std::uint8_t version = kProtoVersion;
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;

void EncodeHeader(const Header& h, std::span<std::byte, kHeaderSize> out);
inline HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b;
  EncodeHeader(h, b);
  return b;
}
// Any bytes decode; the session checks version and type.
Header DecodeHeader(std::span<const std::byte, kHeaderSize> in);

}  // namespace tadmin::common::zel::pkg::yamux
