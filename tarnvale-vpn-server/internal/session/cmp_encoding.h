#pragma once
// Packet codecs of the tunnel channels. Each call handles one packet.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tvpn::internal::session {

class CmpEncoding {
 public:
  virtual ~CmpEncoding() = default;
  // Both give the count written to dst, or why nothing usable was written.
  virtual std::expected<std::size_t, std::string> Compress(std::span<const uint8_t> src,
                                                           std::span<uint8_t> dst) const = 0;
  virtual std::expected<std::size_t, std::string> Uncompress(std::span<const uint8_t> src,
                                                             std::span<uint8_t> dst) const = 0;
};

// Stateless LZS: every packet is a stream of its own.
class LzsCodec final : public CmpEncoding {
 public:
  std::expected<std::size_t, std::string> Compress(std::span<const uint8_t> src,
                                                   std::span<uint8_t> dst) const override;
  std::expected<std::size_t, std::string> Uncompress(std::span<const uint8_t> src,
                                                     std::span<uint8_t> dst) const override;
};

// The one shared instance the channels point at.
const CmpEncoding& Lzs();

}  // namespace tvpn::internal::session
