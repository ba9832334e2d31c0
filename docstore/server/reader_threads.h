#pragma once
// A few threads that run read commands, each on a snapshot of its own, so
// that reads wait neither for the writer nor, while a thread is free, for
// each other.
#include "docstore/engine/engine.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace docstore::server {

class ReaderThreads {
 public:
  // `bounded` is set for a short read, wherever it runs: the job then
  // answers a null Doc once it finds it has more to read than a short read
  // may, and runs again, unbounded, on a general thread.
  using Job = std::move_only_function<Doc(bool bounded)>;
  using Done = std::move_only_function<void(Doc)>;

  // `reserved` threads beyond `threads` run only short reads, so that long
  // scans filling the others never hold up lookups such as logins.
  explicit ReaderThreads(int threads, int reserved = 0);
  ~ReaderThreads();
  // done runs on the reader thread with the job's reply.
  void Submit(Job job, Done done, bool short_read = false);
  // Finishes the queued work, then ends the threads.
  void Stop();

 private:
  struct Task {
    Job job;
    Done done;
    bool short_read = false;
  };
  void Loop(bool short_only);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace docstore::server
