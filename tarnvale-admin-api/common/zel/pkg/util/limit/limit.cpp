/*
 * Holds a stream to the rate of a token bucket. A read pays after the fact, because its size is
 * known only once the bytes have arrived, while a write pays for each chunk before sending it, so
 * a cancelled wait leaves that chunk unsent.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/limit/limit.h"

#include <algorithm>

namespace tadmin::common::zel::pkg::util::limit {

namespace asio = boost::asio;

std::shared_ptr<Limiter> NewLimiter(std::int64_t bytes_per_second) {
  return std::make_shared<Limiter>(double(bytes_per_second), double(bytes_per_second));
}

namespace {
// At least 1: a capacity below one byte would truncate to 0, and Write would then take empty
// chunks and never get to the end of its buffer.
std::size_t Burst(const Limiter& l) { return std::max<std::size_t>(1, std::size_t(l.capacity())); }
}  // namespace

asio::awaitable<errors::Result<std::size_t>> Reader::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto part = buf.first(std::min(buf.size(), Burst(*limiter_)));
  auto n = co_await r_->ReadSome(part);
  if (!n) co_return n;
  // Cancelled only with the task itself; the bytes are read either way.
  co_await limiter_->Wait(std::int64_t(*n));
  co_return n;
}

asio::awaitable<errors::Result<void>> Writer::Write(std::span<const std::byte> buf) {
  const std::size_t burst = Burst(*limiter_);
  while (!buf.empty()) {
    auto chunk = buf.first(std::min(buf.size(), burst));
    auto waited = co_await limiter_->Wait(std::int64_t(chunk.size()));
    if (!waited) co_return errors::Fail(errors::Canceled());
    auto w = co_await w_->Write(chunk);
    if (!w) co_return w;
    buf = buf.subspan(chunk.size());
  }
  co_return errors::Result<void>{};
}

}  // namespace tadmin::common::zel::pkg::util::limit
