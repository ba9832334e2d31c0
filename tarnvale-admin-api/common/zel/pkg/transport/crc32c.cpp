#include "tarnvale-admin-api/common/zel/pkg/transport/crc32c.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>

namespace tadmin::common::zel::pkg::transport {

std::uint32_t Crc32c(std::span<const std::uint8_t> data) {
  // ISA-L picks the CPU's CRC instructions at run time; every compressed
  // block is checked with it, so a byte-wise table would cost more than the
  // compression itself.
  std::uint32_t crc = 0xFFFFFFFFu;
  while (!data.empty()) {
    std::size_t n = std::min<std::size_t>(data.size(), INT_MAX);
    crc = crc32_iscsi(const_cast<unsigned char*>(data.data()), int(n), crc);
    data = data.subspan(n);
  }
  return ~crc;
}

std::uint32_t MaskedCrc32c(std::span<const std::uint8_t> data) {
  std::uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

}  // namespace tadmin::common::zel::pkg::transport
