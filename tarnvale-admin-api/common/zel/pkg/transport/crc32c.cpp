#include "tarnvale-admin-api/common/zel/pkg/transport/crc32c.h"

#include <boost/crc.hpp>

namespace tadmin::common::zel::pkg::transport {

std::uint32_t Crc32c(std::span<const std::uint8_t> data) {
  boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

std::uint32_t MaskedCrc32c(std::span<const std::uint8_t> data) {
  std::uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

}  // namespace tadmin::common::zel::pkg::transport
