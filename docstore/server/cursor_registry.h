#pragma once
// Open cursors: the rest of a result, handed out by getMore. Shared by all
// connections; safe to use from any thread.
#include "docstore/engine/engine.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace docstore::server {

struct CursorBatch {
  std::vector<Doc> docs;
  int64_t cursor_id = 0;  // 0 once the cursor is exhausted
};

class CursorRegistry {
 public:
  // Takes the first batch from docs; the rest stays behind a new cursor
  // unless single_batch. batch_size 0 returns no documents yet, a
  // negative one has no count limit; getMore's 0 means no count limit.
  CursorBatch Open(const std::string& ns, std::deque<Doc> docs, int64_t batch_size, bool single_batch);
  Result<CursorBatch> Next(int64_t cursor_id, const std::string& ns, int64_t batch_size);
  bool Kill(int64_t cursor_id);

 private:
  struct Cursor {
    std::string ns;
    std::deque<Doc> docs;
    std::chrono::steady_clock::time_point last_used;
  };
  static std::vector<Doc> TakeBatch(std::deque<Doc>& docs, int64_t batch_size);
  void ExpireIdle(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::map<int64_t, Cursor> cursors_;
  int64_t next_id_ = 0;
};

}  // namespace docstore::server
