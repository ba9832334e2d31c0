#pragma once
// Joins two streams both ways: each direction is copied until its source
// ends, then both streams are closed (which ends the other direction).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::util::stream {

// Each direction copies through a buffer of this size, taken from a
// process-wide pool rather than allocated per join.
inline constexpr std::size_t kJoinBuffer = 16 << 10;

// The read or write error of each direction (end of stream is none).
boost::asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> Join(
    std::shared_ptr<AsyncStream> a, std::shared_ptr<AsyncStream> b);

// A place among the connections the process joins at once. Each holds up to
// two descriptors (the local connection, the work connection), so the
// open-file limit bounds them: past it a dial would fail anyway, and every
// other connection of the process with it.
class JoinPlace {
 public:
  // A place, or none when the bound is reached (the refusal is counted).
  static std::optional<JoinPlace> Take();
  // Refusals since the last report, when one is due (at most one report in
  // kRefusalWindowSeconds), else 0.
  static uint64_t RefusalsToReport();
  static constexpr int kRefusalWindowSeconds = 10;
  // The bound: half of what the open-file limit leaves beside 256
  // descriptors for everything else, at least 64.
  static std::size_t Limit();
  static std::size_t Held();

  JoinPlace(JoinPlace&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  JoinPlace& operator=(JoinPlace&&) = delete;
  ~JoinPlace();

 private:
  JoinPlace() : held_(true) {}
  bool held_;
};

}  // namespace tadmin::common::zel::pkg::util::stream
