// Long reads filling every general reader never hold up a short one: a
// reserved reader takes it, and only short ones; a short read that finds
// itself long goes to the general readers and leaves the reserved one free.
#include "docstore/server/command_reply.h"
#include "docstore/server/reader_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace docstore::server {
namespace {

TEST(ReaderThreads, AReservedReaderServesShortReadsWhileLongOnesFillTheRest) {
  constexpr int kGeneral = 4;
  ReaderThreads readers(kGeneral, 1);
  // One promise holds back every long read. Each job keeps its own copy of the shared future, so
  // all of them can wait for the same release.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> long_started{0}, long_done{0};
  auto long_read = [&] {
    return [&, released](bool) -> Doc {
      ++long_started;
      released.wait();
      return OkReply();
    };
  };
  // Five long reads for four general readers, so one has to stay queued until the release.
  for (int i = 0; i < kGeneral + 1; ++i) readers.Submit(long_read(), [&](Doc) { ++long_done; });

  std::promise<void> short_done;
  // The final true marks the read as short. The wait for it is bounded, so a reader that never
  // comes fails the test instead of hanging it.
  readers.Submit([](bool) { return OkReply(); }, [&](Doc) { short_done.set_value(); }, true);
  EXPECT_EQ(short_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The reserved reader took none of the long ones.
  EXPECT_LE(long_started.load(), kGeneral);

  release.set_value();
  // Polls for up to 1000 times 10 ms, about 10 seconds, for the queued fifth read to finish too.
  for (int i = 0; i < 1000 && long_done < kGeneral + 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(long_done.load(), kGeneral + 1);
  // Stopped explicitly because the counters and promises the callbacks refer to are declared after
  // readers and would be destroyed before it.
  readers.Stop();
}

TEST(ReaderThreads, AShortReadThatTurnsOutLongRunsAgainUnboundedOnAGeneralReader) {
  ReaderThreads readers(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> general_busy;
  readers.Submit(
      [&, released](bool) {
        general_busy.set_value();
        released.wait();
        return OkReply();
      },
      [](Doc) {});
  // Waits until the only general reader is really occupied; otherwise it could pick up the next
  // job and no bounded run would be seen.
  general_busy.get_future().wait();

  std::atomic<int> bounded_runs{0}, unbounded_runs{0};
  std::promise<Doc> long_reply;
  // An empty Doc from a bounded run says the read turned out long, and the job is then run again
  // with bounded false. The callback must fire just once, with the second run's reply, as a
  // promise cannot be set twice.
  readers.Submit(
      [&](bool bounded) {
        ++(bounded ? bounded_runs : unbounded_runs);
        return bounded ? Doc() : OkReply();
      },
      [&](Doc d) { long_reply.set_value(std::move(d)); }, true);
  std::promise<void> short_done;
  readers.Submit([](bool) { return OkReply(); }, [&](Doc) { short_done.set_value(); }, true);
  // Completes only if the reserved reader let go of the long job, since the general one is still
  // blocked.
  EXPECT_EQ(short_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(bounded_runs.load(), 1);
  EXPECT_EQ(unbounded_runs.load(), 0) << "only a general reader runs it unbounded";

  // Frees the general reader, which can now take the waiting job and run it to its end.
  release.set_value();
  auto reply = long_reply.get_future();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(reply.get() != nullptr);
  EXPECT_EQ(unbounded_runs.load(), 1);
  readers.Stop();
}

}  // namespace
}  // namespace docstore::server
