#pragma once
// The compression layer: each direction carries the Snappy framing format
// (stream identifier chunk, then compressed or uncompressed data chunks of
// at most 65,536 input bytes, each with its masked CRC-32C). Writes are
// not buffered: every write goes out at once as whole chunks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/transport/byte_stream.h"

namespace tadmin::common::zel::pkg::transport {

inline constexpr std::size_t kSnappyMaxBlock = 65536;

// The chunks for one write; `first` adds the stream identifier in front.
// Data that does not shrink by at least an eighth goes uncompressed.
void AppendSnappyFrames(std::span<const std::uint8_t> data, bool first,
                        std::vector<std::uint8_t>& out);

// Over a stream the caller keeps owning (Close does nothing).
std::unique_ptr<ByteStream> NewSnappyReadWriter(ByteStream& stream);
// Takes the stream over; Close closes it.
std::unique_ptr<ByteStream> NewSnappyStream(std::unique_ptr<ByteStream> stream);

}  // namespace tadmin::common::zel::pkg::transport
