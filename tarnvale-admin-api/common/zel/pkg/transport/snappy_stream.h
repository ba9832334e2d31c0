#pragma once
// The compression layer: each direction carries the Snappy framing format
// (stream identifier chunk, then compressed or uncompressed data chunks of
// at most 65,536 input bytes, each with its masked CRC-32C). Writes are
// not buffered: every write goes out at once as whole chunks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::transport {

using util::stream::AsyncStream;

inline constexpr std::size_t kSnappyMaxBlock = 65536;
inline constexpr std::string_view kErrSnappyCorrupt = "snappy: corrupt input";
inline constexpr std::string_view kErrSnappyUnsupported = "snappy: unsupported input";

// The chunks for one write; `first` adds the stream identifier in front.
// Data that does not shrink by at least an eighth goes uncompressed.
void AppendSnappyFrames(std::span<const std::uint8_t> data, bool first,
                        std::vector<std::uint8_t>& out);

// Over a stream the caller keeps owning (Close does nothing).
std::unique_ptr<AsyncStream> NewSnappyReadWriter(AsyncStream& stream);
// Takes the stream over; Close closes it.
std::unique_ptr<AsyncStream> NewSnappyStream(std::shared_ptr<AsyncStream> stream);

}  // namespace tadmin::common::zel::pkg::transport
