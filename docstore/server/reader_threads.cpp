#include "docstore/server/reader_threads.h"

#include "docstore/server/command_reply.h"
#include "docstore/storage/error_codes.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace docstore::server {

ReaderThreads::ReaderThreads(int threads, int reserved) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Loop(false); });
  for (int i = 0; i < reserved; ++i) threads_.emplace_back([this] { Loop(true); });
}

ReaderThreads::~ReaderThreads() { Stop(); }

void ReaderThreads::Submit(Job job, Done done, bool short_read) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Task{std::move(job), std::move(done), short_read});
  }
  // The one woken might be a reserved thread that cannot take it.
  wake_.notify_all();
}

void ReaderThreads::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void ReaderThreads::Loop(bool short_only) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      auto mine = queue_.end();
      wake_.wait(lock, [&] {
        mine = short_only ? std::find_if(queue_.begin(), queue_.end(), [](const Task& t) { return t.short_read; })
                          : queue_.begin();
        return stopping_ || mine != queue_.end();
      });
      if (mine == queue_.end()) return;  // stopping with nothing left for this thread
      task = std::move(*mine);
      queue_.erase(mine);
    }
    // A read that throws (out of memory, say) fails alone.
    auto run = [&task](bool bounded) -> Doc {
      try {
        return task.job(bounded);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnvale-docstore: a read failed with an internal error: %s\n", e.what());
        return ErrorReply(codes::MakeError(codes::kInternalError, std::string("internal error: ") + e.what()));
      }
    };
    Doc reply = run(task.short_read);
    if (!reply && task.short_read) {
      // Longer than it looked: ahead of what came after it, for the general
      // threads (which may be gone once stopping: then here).
      std::unique_lock lock(mutex_);
      if (!stopping_) {
        task.short_read = false;
        queue_.push_front(std::move(task));
        lock.unlock();
        wake_.notify_all();
        continue;
      }
      lock.unlock();
      reply = run(false);
    }
    if (!reply) reply = ErrorReply(codes::MakeError(codes::kInternalError, "internal error: a read gave no reply"));
    task.done(std::move(reply));
  }
}

}  // namespace docstore::server
