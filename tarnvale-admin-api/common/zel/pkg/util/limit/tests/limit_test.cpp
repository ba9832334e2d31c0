// Chunking of the limited reader and writer, and the bucket they share.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/limit/limit.h"

namespace {

namespace asio = boost::asio;
namespace limit = tadmin::common::zel::pkg::util::limit;
namespace errors = tadmin::common::zel::pkg::util::errors;

// Hands out `source` on reads and records the size of every write.
class Recorder final : public limit::AsyncStream {
 public:
  Recorder(asio::any_io_executor ex, std::size_t source) : ex_(ex), source_(source) {}
  asio::any_io_executor GetExecutor() override { return ex_; }
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    // Tested before source_ is touched, so a failing read uses up none of the source.
    if (fail_reads) co_return errors::Fail(errors::Eof());
    // Counts source_ down and leaves the contents of buf alone, as the test looks only at sizes.
    std::size_t n = std::min(buf.size(), source_);
    source_ -= n;
    co_return n;
  }
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    writes.push_back(buf.size());
    co_return errors::Result<void>{};
  }
  void Close() override { closed = true; }

  std::vector<std::size_t> writes;
  bool fail_reads = false;
  bool closed = false;

 private:
  asio::any_io_executor ex_;
  std::size_t source_;
};

TEST(Limit, ReadsAndWritesGoByTheBurst) {
  asio::io_context io;
  auto rec = std::make_shared<Recorder>(io.get_executor(), 4000);
  // A fast bucket: the test looks at sizes and tokens, not at time.
  auto bucket = std::make_shared<limit::Limiter>(1e9, 1000);
  limit::LimitedStream s(rec, bucket);
  auto f = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::byte> buf(4000);
    auto n = co_await s.ReadSome(buf);
    // The buffer and the source both hold 4000, so the 1000 can only come from the bucket's
    // capacity. A failed read would count as 0 here and miss the expected value.
    EXPECT_EQ(n.value_or(0), 1000u) << "a read asks for one burst at most";
    std::vector<std::byte> out(2500);
    EXPECT_TRUE(co_await s.Write(out));
    // 2500 bytes against a burst of 1000 leave 1500, then 500, then nothing; the last chunk is
    // just the remainder.
    EXPECT_EQ(rec->writes, (std::vector<std::size_t>{1000, 1000, 500}));
    // An empty buffer is answered before the stream is asked. The fallback of 1 keeps a failure
    // from passing as the expected 0.
    auto none = co_await s.ReadSome(std::span<std::byte>());
    EXPECT_EQ(none.value_or(1), 0u);
    rec->fail_reads = true;
    auto failed = co_await s.ReadSome(buf);
    EXPECT_FALSE(failed);
    if (!failed) co_return;
    EXPECT_TRUE(failed.error().IsEof()) << "the stream's error passes unchanged";
  }, asio::use_future);
  io.run();
  // The coroutine has ended once run returns, so this does not block; it rethrows an exception
  // that escaped the coroutine.
  f.get();
  s.Close();
  EXPECT_TRUE(rec->closed);
}

TEST(Limit, NewLimiterBurstsOneSecondOfItsRate) {
  auto bucket = limit::NewLimiter(10240);
  // Takes the whole burst in one go, which leaves the bucket empty for the next check.
  EXPECT_TRUE(bucket->Allow(10240)) << "it starts full";
  EXPECT_FALSE(bucket->Allow(5120)) << "half a second passes before half of it is back";
}

}  // namespace
