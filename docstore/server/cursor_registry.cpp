/*
 * Keeps the open cursors of all connections in one map under a mutex and hands out their batches.
 * Open reads the first batch and registers what is left under a new id. A later getMore goes
 * through Take, which moves the source out as a lease, and Next, which reads without the lock and
 * then returns or ends the cursor through Give. A null source in the map therefore means the
 * cursor is leased: expiry and eviction pass over it, and Kill only marks it.
 */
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
// Snapshots held by idle cursors keep the log from being recycled and cost
// a connection each: past this many, the longest idle one ends.
constexpr size_t kMaxPinned = 256;

// Holds no snapshot, so Pinned stays false and these cursors do not count towards kMaxPinned.
class Docs : public CursorSource {
 public:
  explicit Docs(std::deque<Doc> docs) : docs_(std::move(docs)) {}
  Result<std::vector<Doc>> Take(int64_t batch_size, size_t max_bytes, bool* exhausted) override {
    std::vector<Doc> batch;
    size_t bytes = 0;
    while (!docs_.empty() && (batch_size <= 0 || static_cast<int64_t>(batch.size()) < batch_size)) {
      size_t len = docs_.front()->len;
      // The first document goes out whatever its size, so a batch from a non-empty source always
      // makes progress. With max_bytes 16 and lengths 10, 5 and 4, the first two go out (15 bytes)
      // and the third, which would make 19, waits for the next batch.
      if (!batch.empty() && bytes + len > max_bytes) break;
      bytes += len;
      batch.push_back(std::move(docs_.front()));
      docs_.pop_front();
    }
    *exhausted = docs_.empty();
    return batch;
  }

 private:
  std::deque<Doc> docs_;
};

}  // namespace

std::unique_ptr<CursorSource> DocsSource(std::deque<Doc> docs) { return std::make_unique<Docs>(std::move(docs)); }

// The caller holds mutex_. Leased cursors are skipped because last_used is not renewed until Give,
// so a slow batch would look idle.
void CursorRegistry::ExpireIdleLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    if (it->second.source && now - it->second.last_used > kIdleTimeout) it = cursors_.erase(it);
    else ++it;
  }
}

void CursorRegistry::ExpireIdle() {
  std::unique_lock lock(mutex_);
  // Sources end outside the lock: ending a snapshot touches its connection.
  std::vector<std::unique_ptr<CursorSource>> ended;
  auto now = std::chrono::steady_clock::now();
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    if (it->second.source && now - it->second.last_used > kIdleTimeout) {
      ended.push_back(std::move(it->second.source));
      it = cursors_.erase(it);
    } else {
      ++it;
    }
  }
  // ended is declared after lock and so is destroyed before it; without this unlock the sources
  // would end with the mutex still held.
  lock.unlock();
}

Result<CursorBatch> CursorRegistry::Open(const std::string& ns, std::unique_ptr<CursorSource> source,
                                         int64_t batch_size, bool single_batch) {
  CursorBatch out;
  bool exhausted = false;
  // batchSize 0 opens the cursor without returning documents yet.
  if (batch_size != 0) {
    auto first = source->Take(batch_size, kMaxBatchBytes, &exhausted);
    if (!first) return std::unexpected(first.error());
    out.docs = std::move(*first);
  }
  // With batch_size 0 nothing was read, so exhausted is still false and even an empty source gets
  // a cursor, unless single_batch is set.
  if (exhausted || single_batch) return out;
  auto now = std::chrono::steady_clock::now();
  // Declared before the lock guard so that it is destroyed after the mutex is released.
  std::unique_ptr<CursorSource> evicted;
  std::lock_guard lock(mutex_);
  ExpireIdleLocked(now);
  bool pinned = source->Pinned();
  if (pinned) {
    size_t count = 0;
    auto oldest = cursors_.end();
    for (auto it = cursors_.begin(); it != cursors_.end(); ++it) {
      if (!it->second.pinned) continue;
      ++count;
      // Leased cursors count towards the limit but cannot be chosen. With 256 pinned and 3 of them
      // leased, the longest idle of the other 253 ends; with all leased, none does and the count
      // passes the limit.
      if (it->second.source && (oldest == cursors_.end() || it->second.last_used < oldest->second.last_used)) oldest = it;
    }
    if (count >= kMaxPinned && oldest != cursors_.end()) {
      evicted = std::move(oldest->second.source);
      cursors_.erase(oldest);
    }
  }
  if (next_id_ == 0) {
    // Ids that do not repeat across restarts, so a stale id never hits a new cursor.
    std::random_device rd;
    next_id_ = (static_cast<int64_t>(rd()) << 20 | (rd() & 0xFFFFF)) & 0x3FFFFFFFFFFFFFLL;
    if (next_id_ == 0) next_id_ = 1;
  }
  // Incremented before use, so the first id is the seed plus one and 0 stays free to mean an
  // exhausted cursor.
  out.cursor_id = ++next_id_;
  cursors_[out.cursor_id] = Cursor{ns, std::move(source), now, pinned};
  return out;
}

CursorBatch CursorRegistry::Open(const std::string& ns, std::deque<Doc> docs, int64_t batch_size, bool single_batch) {
  auto opened = Open(ns, DocsSource(std::move(docs)), batch_size, single_batch);
  return opened ? std::move(*opened) : CursorBatch{};
}

Result<CursorRegistry::Lease> CursorRegistry::Take(int64_t cursor_id, const std::string& ns) {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(cursor_id);
  if (it == cursors_.end() || it->second.killed) {
    return codes::Failure(codes::kCursorNotFound, "cursor id " + std::to_string(cursor_id) + " not found");
  }
  if (it->second.ns != ns) {
    return codes::Failure(codes::kUnauthorized, "Requested getMore on namespace '" + ns +
                                                    "', but cursor belongs to a different namespace " +
                                                    it->second.ns);
  }
  if (!it->second.source) {
    return codes::Failure(codes::kCursorNotFound, "cursor id " + std::to_string(cursor_id) + " is already in use");
  }
  // The entry stays in the map with a null source, which makes a second getMore on the same id
  // fail until Give puts the source back.
  return Lease{cursor_id, std::move(it->second.source)};
}

void CursorRegistry::Give(int64_t id, std::unique_ptr<CursorSource> source, bool exhausted) {
  std::unique_lock lock(mutex_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return;
  if (exhausted || it->second.killed) {
    cursors_.erase(it);
    lock.unlock();
    return;  // source ends here, outside the lock
  }
  it->second.source = std::move(source);
  it->second.last_used = std::chrono::steady_clock::now();
}

Result<CursorBatch> CursorRegistry::Next(Lease lease, int64_t batch_size) {
  bool exhausted = false;
  // Runs without mutex_, so a slow read does not hold up other cursors. The lease makes this call
  // the source's only user.
  auto batch = lease.source->Take(batch_size, kMaxBatchBytes, &exhausted);
  if (!batch) exhausted = true;  // a failed cursor is ended, as MongoDB does
  Give(lease.id, exhausted ? nullptr : std::move(lease.source), exhausted);
  if (!batch) return std::unexpected(batch.error());
  CursorBatch out;
  out.docs = std::move(*batch);
  out.cursor_id = exhausted ? 0 : lease.id;
  return out;
}

bool CursorRegistry::Kill(int64_t cursor_id) {
  // Outlives the lock guard below, so an idle cursor's source ends after the mutex is released.
  std::unique_ptr<CursorSource> ended;
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(cursor_id);
  if (it == cursors_.end() || it->second.killed) return false;
  if (!it->second.source) {
    it->second.killed = true;  // ends when its getMore gives it back
    return true;
  }
  ended = std::move(it->second.source);
  cursors_.erase(it);
  return true;
}

int64_t CursorRegistry::OpenCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(cursors_.size());
}

int64_t CursorRegistry::PinnedCount() {
  std::lock_guard lock(mutex_);
  int64_t n = 0;
  // Uses the stored flag rather than source->Pinned(), since the source is null while leased.
  for (const auto& [id, c] : cursors_) n += c.pinned;
  return n;
}

}  // namespace docstore::server
