#pragma once
// Reads and writes that draw from a token bucket of bytes. One bucket is
// shared by both directions of a connection and by every connection of a
// proxy, so its rate is their total. Reads ask for at most a burst at a
// time and wait for the bytes they got; writes go out in chunks of at most
// a burst, each after its own wait.
#include <memory>

#include "lib/ratelimit/token_bucket.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::util::limit {

using Limiter = tv::ratelimit::TokenBucket;
using stream::AsyncStream;

// A limiter of `bytes_per_second`, with a burst of the same size.
std::shared_ptr<Limiter> NewLimiter(std::int64_t bytes_per_second);

class Reader {
 public:
  Reader(std::shared_ptr<AsyncStream> r, std::shared_ptr<Limiter> limiter)
      : r_(std::move(r)), limiter_(std::move(limiter)) {}
  // Errors of the stream come back at once, with no wait.
  boost::asio::awaitable<errors::Result<std::size_t>> Read(std::span<std::byte> buf);

 private:
  std::shared_ptr<AsyncStream> r_;
  std::shared_ptr<Limiter> limiter_;
};

class Writer {
 public:
  Writer(std::shared_ptr<AsyncStream> w, std::shared_ptr<Limiter> limiter)
      : w_(std::move(w)), limiter_(std::move(limiter)) {}
  // The bytes written before a failure stay written.
  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf);

 private:
  std::shared_ptr<AsyncStream> w_;
  std::shared_ptr<Limiter> limiter_;
};

// A stream whose reads pass a Reader and whose writes pass a Writer; closing
// it closes the stream underneath.
class LimitedStream final : public AsyncStream {
 public:
  LimitedStream(std::shared_ptr<AsyncStream> s, std::shared_ptr<Limiter> limiter)
      : s_(s), reader_(s, limiter), writer_(s, limiter) {}
  boost::asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  boost::asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    return reader_.Read(buf);
  }
  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    return writer_.Write(buf);
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<AsyncStream> s_;
  Reader reader_;
  Writer writer_;
};

}  // namespace tadmin::common::zel::pkg::util::limit
