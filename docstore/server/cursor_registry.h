#pragma once
// Open cursors: where the rest of a result comes from, handed out by
// getMore. A cursor over a collection streams from the read snapshot it was
// opened on; others hold their few documents. Shared by all connections;
// safe to use from any thread.
#include "docstore/engine/engine.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace docstore::server {

struct CursorBatch {
  std::vector<Doc> docs;
  int64_t cursor_id = 0;  // 0 once the cursor is exhausted
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // Up to batch_size documents (no count limit when <= 0) within max_bytes;
  // *exhausted once nothing is left after them.
  virtual Result<std::vector<Doc>> Take(int64_t batch_size, size_t max_bytes, bool* exhausted) = 0;
  // Holds a read snapshot: its batches are read on a reader thread.
  virtual bool Pinned() const { return false; }
};

// Documents already in memory.
std::unique_ptr<CursorSource> DocsSource(std::deque<Doc> docs);

class CursorRegistry {
 public:
  // Takes the first batch; the rest stays behind a new cursor unless
  // single_batch or nothing is left. batch_size 0 returns no documents yet,
  // a negative one has no count limit.
  Result<CursorBatch> Open(const std::string& ns, std::unique_ptr<CursorSource> source, int64_t batch_size,
                           bool single_batch);
  CursorBatch Open(const std::string& ns, std::deque<Doc> docs, int64_t batch_size, bool single_batch);
  // A cursor taken for a getMore; Return puts it back.
  struct Lease {
    int64_t id = 0;
    std::unique_ptr<CursorSource> source;
  };
  Result<Lease> Take(int64_t cursor_id, const std::string& ns);
  // The next batch from a lease (getMore's batch size: 0 means no count
  // limit), and the lease given back or ended.
  Result<CursorBatch> Next(Lease lease, int64_t batch_size);
  bool Kill(int64_t cursor_id);
  // Cursors open now, and those holding a read snapshot.
  int64_t OpenCount();
  int64_t PinnedCount();
  // Ends cursors unused for longer than MongoDB's default timeout.
  void ExpireIdle();

 private:
  struct Cursor {
    std::string ns;
    std::unique_ptr<CursorSource> source;  // null while leased
    std::chrono::steady_clock::time_point last_used;
    bool pinned = false;
    bool killed = false;  // killed while leased
  };
  void ExpireIdleLocked(std::chrono::steady_clock::time_point now);
  void Give(int64_t id, std::unique_ptr<CursorSource> source, bool exhausted);

  std::mutex mutex_;
  std::map<int64_t, Cursor> cursors_;
  int64_t next_id_ = 0;
};

}  // namespace docstore::server
