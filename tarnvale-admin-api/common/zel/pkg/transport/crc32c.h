#pragma once
// CRC-32C (Castagnoli) and the masked form the compression framing carries.
#include <cstdint>
#include <span>

namespace tadmin::common::zel::pkg::transport {

std::uint32_t Crc32c(std::span<const std::uint8_t> data);

// Rotated and offset, so that a CRC of data holding CRCs stays well spread.
std::uint32_t MaskedCrc32c(std::span<const std::uint8_t> data);

}  // namespace tadmin::common::zel::pkg::transport
