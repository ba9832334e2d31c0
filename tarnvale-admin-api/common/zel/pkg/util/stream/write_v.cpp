/*
 * Default gathered write built on Write: skips empty buffers and stops at the first failure, when
 * earlier buffers may already be sent.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::util::stream {

boost::asio::awaitable<Result<void>> AsyncStream::WriteV(std::span<const std::span<const std::byte>> bufs) {
  for (auto b : bufs) {
    if (b.empty()) continue;
    auto r = co_await Write(b);
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace tadmin::common::zel::pkg::util::stream
