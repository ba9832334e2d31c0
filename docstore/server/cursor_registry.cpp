#include "docstore/server/cursor_registry.h"

#include "docstore/server/wire_message.h"
#include "docstore/storage/error_codes.h"

#include <random>

namespace docstore::server {
namespace {

// MongoDB's default cursor timeout.
constexpr auto kIdleTimeout = std::chrono::minutes(10);
// Room for the reply envelope inside the largest message.
constexpr size_t kMaxBatchBytes = kMaxBsonObjectSize;

}  // namespace

std::vector<Doc> CursorRegistry::TakeBatch(std::deque<Doc>& docs, int64_t batch_size) {
  std::vector<Doc> batch;
  size_t bytes = 0;
  while (!docs.empty() && (batch_size <= 0 || static_cast<int64_t>(batch.size()) < batch_size)) {
    size_t len = docs.front()->len;
    if (!batch.empty() && bytes + len > kMaxBatchBytes) break;
    bytes += len;
    batch.push_back(std::move(docs.front()));
    docs.pop_front();
  }
  return batch;
}

void CursorRegistry::ExpireIdle(std::chrono::steady_clock::time_point now) {
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    if (now - it->second.last_used > kIdleTimeout) it = cursors_.erase(it);
    else ++it;
  }
}

CursorBatch CursorRegistry::Open(const std::string& ns, std::deque<Doc> docs, int64_t batch_size,
                                 bool single_batch) {
  CursorBatch out;
  // batchSize 0 opens the cursor without returning documents yet.
  if (batch_size != 0) out.docs = TakeBatch(docs, batch_size);
  if (docs.empty() || single_batch) return out;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  ExpireIdle(now);
  if (next_id_ == 0) {
    // Ids that do not repeat across restarts, so a stale id never hits a new cursor.
    std::random_device rd;
    next_id_ = (static_cast<int64_t>(rd()) << 20 | (rd() & 0xFFFFF)) & 0x3FFFFFFFFFFFFFLL;
    if (next_id_ == 0) next_id_ = 1;
  }
  out.cursor_id = ++next_id_;
  cursors_[out.cursor_id] = Cursor{ns, std::move(docs), now};
  return out;
}

Result<CursorBatch> CursorRegistry::Next(int64_t cursor_id, const std::string& ns, int64_t batch_size) {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(cursor_id);
  if (it == cursors_.end()) {
    return codes::Failure(codes::kCursorNotFound, "cursor id " + std::to_string(cursor_id) + " not found");
  }
  if (it->second.ns != ns) {
    return codes::Failure(codes::kUnauthorized, "Requested getMore on namespace '" + ns +
                                                    "', but cursor belongs to a different namespace " +
                                                    it->second.ns);
  }
  CursorBatch out;
  out.docs = TakeBatch(it->second.docs, batch_size);
  if (it->second.docs.empty()) {
    cursors_.erase(it);
  } else {
    it->second.last_used = std::chrono::steady_clock::now();
    out.cursor_id = cursor_id;
  }
  return out;
}

bool CursorRegistry::Kill(int64_t cursor_id) {
  std::lock_guard lock(mutex_);
  return cursors_.erase(cursor_id) > 0;
}

}  // namespace docstore::server
