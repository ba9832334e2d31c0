#pragma once
// Joins two streams both ways: each direction is copied until its source
// ends, then both streams are closed (which ends the other direction).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::util::stream {

inline constexpr std::size_t kJoinBuffer = 256 << 10;

// The read or write error of each direction (end of stream is none).
boost::asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> Join(
    std::shared_ptr<AsyncStream> a, std::shared_ptr<AsyncStream> b);

}  // namespace tadmin::common::zel::pkg::util::stream
