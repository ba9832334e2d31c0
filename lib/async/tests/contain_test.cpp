// Failures of detached tasks and handlers become lines; the loop goes on.
#include <algorithm>
#include <atomic>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "lib/async/contain.h"

namespace tv::async {
namespace {

namespace asio = boost::asio;

// Throws when awaited, not when called: the co_return after the throw is never reached, but it
// makes this a coroutine. Without it the exception would leave the test body at the co_spawn line.
asio::awaitable<void> Throws() {
  throw std::runtime_error("bad input");
  co_return;
}

asio::awaitable<void> Finishes(std::atomic<int>& n) {
  ++n;
  co_return;
}

// Nothing runs until RunContained, so the stderr capture can start after everything is queued and
// still see each line.
TEST(Contain, EveryKindOfEscapeIsOneLineAndTheLoopGoesOn) {
  asio::io_context io;
  std::atomic<int> done{0}, cleaned{0};
  asio::co_spawn(io, Throws(), LogFailure("task one"));
  // A posted handler has no completion handler to take its exception, so it leaves the loop's run
  // call and RunContained itself must log it.
  asio::post(io, [] { throw std::logic_error("handler fault"); });
  asio::post(io, [] { throw 42; });
  // Contain logs the failure and runs the clean-up, so the outer LogFailure gets no exception and
  // must print nothing.
  asio::co_spawn(io,
                 Contain(Throws(), "task two",
                         [&cleaned]() -> asio::awaitable<void> {
                           ++cleaned;
                           co_return;
                         }),
                 LogFailure("outer"));
  // Shares the counter with task two: a clean-up run after success would make it 2.
  asio::co_spawn(io, Contain(Finishes(done), "task three", [&cleaned]() -> asio::awaitable<void> {
                   ++cleaned;
                   co_return;
                 }), LogFailure("outer"));
  asio::post(io, [&done] { ++done; });

  testing::internal::CaptureStderr();
  RunContained(io);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(done, 2);     // work queued behind the failures still ran
  EXPECT_EQ(cleaned, 1);  // only the failed task's clean-up
  for (const char* line : {"task one failed: bad input", "handler failed: handler fault",
                           "handler failed: unknown exception", "task two failed: bad input"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
  EXPECT_EQ(log.find("outer"), std::string::npos) << log;
  EXPECT_EQ(log.find("task three"), std::string::npos) << log;
}

// Without RunContained around it: the handler itself must swallow what it
// logs, or the first failed task would end io_context::run.
TEST(Contain, DetachedTaskFailureDoesNotLeaveRun) {
  asio::io_context io;
  std::atomic<int> done{0};
  asio::co_spawn(io, Throws(), LogFailure("kcp: update loop"));
  asio::co_spawn(io, Finishes(done), LogFailure("kcp: write loop"));
  asio::post(io, [&done] { ++done; });

  testing::internal::CaptureStderr();
  // io_context::run passes on what a handler throws, so not throwing here shows that LogFailure
  // kept the exception.
  EXPECT_NO_THROW(io.run());
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(done, 2);
  EXPECT_NE(log.find("kcp: update loop failed: bad input\n"), std::string::npos) << log;
  // One newline in all: the task that finished logs nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace tv::async
