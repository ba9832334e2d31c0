#pragma once
// The one thread that touches the store. Commands queued while it works run
// together under one durable commit (group commit), each still atomic on its
// own, and every reply is released only after that commit.
#include "docstore/engine/engine.h"
#include "docstore/storage/document_store.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace docstore::server {

class StorageWorker {
 public:
  struct Turn;
  using Job = std::move_only_function<Turn(storage::DocumentStore&)>;
  using Done = std::move_only_function<void(Doc)>;
  // A job's reply, or the rest of its work: that runs once the group is
  // committed and the jobs queued meanwhile have had their turn.
  struct Turn {
    Doc reply;
    Job rest;
  };

  explicit StorageWorker(storage::DocumentStore& store);
  ~StorageWorker();
  // done runs on the storage thread once the reply is durable.
  void Submit(Job job, Done done);
  // Finishes the queued work, then ends the thread.
  void Stop();

 private:
  struct Task {
    Job job;
    Done done;
    bool rest = false;  // a long write's next turn: it commits alone
  };
  void Loop();
  void RunGroup(std::deque<Task>& tasks);

  storage::DocumentStore& store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace docstore::server
