#include "docstore/server/storage_worker.h"

#include "docstore/server/command_reply.h"
#include "docstore/storage/error_codes.h"

#include <cstdio>
#include <exception>

namespace docstore::server {
namespace {

// Enough to share one sync among many clients without holding replies long.
constexpr size_t kMaxGroup = 64;

}  // namespace

StorageWorker::StorageWorker(storage::DocumentStore& store) : store_(store), thread_([this] { Loop(); }) {}

StorageWorker::~StorageWorker() { Stop(); }

void StorageWorker::Submit(Job job, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Task{std::move(job), std::move(done)});
  }
  wake_.notify_one();
}

void StorageWorker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StorageWorker::Loop() {
  for (;;) {
    std::deque<Task> tasks;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      // A long write's turn shares no commit: the writes before it get
      // their replies without waiting for it.
      while (!queue_.empty() && tasks.size() < kMaxGroup && !(queue_.front().rest && !tasks.empty())) {
        tasks.push_back(std::move(queue_.front()));
        queue_.pop_front();
        if (tasks.back().rest) break;
      }
    }
    RunGroup(tasks);
  }
}

void StorageWorker::RunGroup(std::deque<Task>& tasks) {
  std::vector<Turn> replies;
  replies.reserve(tasks.size());
  auto group = store_.BeginGroup();
  if (!group) {
    for (auto& t : tasks) t.done(ErrorReply(group.error()));
    return;
  }
  for (auto& t : tasks) {
    // A command that throws (out of memory, say) fails alone; the others of
    // the group and the thread go on.
    try {
      replies.push_back(t.job(store_));
    } catch (const std::exception& e) {
      if (store_.InTransaction()) store_.Rollback();
      std::fprintf(stderr, "tarnvale-docstore: a command failed with an internal error: %s\n", e.what());
      replies.push_back(
          Turn{ErrorReply(codes::MakeError(codes::kInternalError, std::string("internal error: ") + e.what())), {}});
    }
  }
  if (auto committed = store_.CommitGroup(); !committed) {
    // Nothing of the group is durable, so no command of it may report success.
    for (auto& r : replies) r = Turn{ErrorReply(committed.error()), {}};
  }
  std::deque<Task> later;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (replies[i].rest) later.push_back(Task{std::move(replies[i].rest), std::move(tasks[i].done), true});
    else tasks[i].done(std::move(replies[i].reply));
  }
  if (later.empty()) return;
  // Behind what was queued meanwhile, so that no write waits long for it.
  std::lock_guard lock(mutex_);
  for (auto& t : later) queue_.push_back(std::move(t));
}

}  // namespace docstore::server
