/*
 * Runs submitted jobs on a fixed set of threads, started in the order they were queued. Each
 * thread takes a task under the mutex, then runs the job and hands its reply to the done callback
 * with the mutex released. Stopping drains the queue before the threads are joined.
 */
#include "docstore/server/reader_pool.h"

#include "docstore/server/command_reply.h"
#include "docstore/storage/error_codes.h"

#include <cstdio>
#include <exception>

namespace docstore::server {

ReaderPool::ReaderPool(int threads) {
  // A count of zero or less still gives one thread, so queued jobs always have a taker.
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Loop(); });
}

ReaderPool::~ReaderPool() { Stop(); }

void ReaderPool::Submit(Job job, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Task{std::move(job), std::move(done)});
  }
  wake_.notify_one();
}

void ReaderPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a thread between testing the condition and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ReaderPool::Loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    Doc reply;
    // A read that throws (out of memory, say) fails alone.
    try {
      reply = task.job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarnvale-docstore: a read failed with an internal error: %s\n", e.what());
      reply = ErrorReply(codes::MakeError(codes::kInternalError, std::string("internal error: ") + e.what()));
    }
    task.done(std::move(reply));
  }
}

}  // namespace docstore::server
