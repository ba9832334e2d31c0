/*
 * Converts between a Header and its 12 wire bytes. The multi-byte fields are built and taken apart
 * with shifts, most significant byte first, so the result does not depend on the byte order of the
 * host: flags of 0x0102 become 01 then 02. The fixed-extent spans make every offset used here in
 * range.
 */
#include "tarnvale-admin-api/common/zel/pkg/yamux/frame.h"

namespace tadmin::common::zel::pkg::yamux {

namespace {

void Put16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
void Put32(std::byte* p, std::uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}
std::uint16_t Get16(const std::byte* p) {
  return std::uint16_t((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}
std::uint32_t Get32(const std::byte* p) {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) | (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

}  // namespace

void EncodeHeader(const Header& h, std::span<std::byte, kHeaderSize> out) {
  out[0] = std::byte(h.version);
  out[1] = std::byte(static_cast<std::uint8_t>(h.type));
  Put16(&out[2], h.flags);
  Put32(&out[4], h.stream_id);
  Put32(&out[8], h.length);
}

// The type byte is cast unchecked, so the result may hold a value no enumerator names.
Header DecodeHeader(std::span<const std::byte, kHeaderSize> in) {
  Header h;
  h.version = std::to_integer<std::uint8_t>(in[0]);
  h.type = static_cast<FrameType>(std::to_integer<std::uint8_t>(in[1]));
  h.flags = Get16(&in[2]);
  h.stream_id = Get32(&in[4]);
  h.length = Get32(&in[8]);
  return h;
}

}  // namespace tadmin::common::zel::pkg::yamux
