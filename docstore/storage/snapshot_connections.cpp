/*
 * Hands out read snapshots, each on a connection of its own, and takes the connections back when
 * they end. Snapshot reuses an idle connection or opens one, begins a transaction, reads the
 * catalog version and attaches the shared Catalog of that version or loads one. mutex_ guards the
 * idle list and the cached catalog; no query runs under it. The SnapshotConnections must outlive
 * its snapshots, whose destructors return to it.
 */
#include "docstore/storage/snapshot_connections.h"

#include "docstore/storage/error_codes.h"
#include "docstore/storage/sqlite_statement.h"

namespace docstore::storage {
namespace {

// Idle connections kept; more are opened while many snapshots live at once.
constexpr size_t kMaxIdle = 16;

std::unexpected<Error> SqlFailure(sqlite3* db, const char* what) {
  return codes::Failure(codes::kInternalError, std::string("storage error (") + what + "): " + sqlite3_errmsg(db));
}

}  // namespace

// Statements go first, then the transaction ends, so that the next user of the connection can
// begin a fresh one and see newer data.
ReadSnapshot::~ReadSnapshot() {
  ClearStatements();
  (void)Exec("ROLLBACK");
  connections_.open_--;
  connections_.Return(db_);
}

SnapshotConnections::SnapshotConnections(std::string dbpath) : file_(dbpath + "/docstore.sqlite3") {}

SnapshotConnections::~SnapshotConnections() {
  for (sqlite3* db : idle_) sqlite3_close(db);
}

void SnapshotConnections::Return(sqlite3* db) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(db);
    return;
  }
  sqlite3_close(db);
}

Result<std::unique_ptr<ReadSnapshot>> SnapshotConnections::Snapshot() {
  sqlite3* db = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      db = idle_.back();
      idle_.pop_back();
    }
  }
  if (!db) {
    // Without the create flag a missing database is an error, not a new empty file.
    if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      return codes::Failure(codes::kInternalError, "cannot open a read snapshot: " + msg);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr);
  }
  // Counted before the object exists because its destructor counts down; the early returns below
  // stay balanced.
  open_++;
  std::unique_ptr<ReadSnapshot> snap(new ReadSnapshot(*this, db));
  if (auto r = snap->Exec("BEGIN"); !r) return std::unexpected(r.error());
  // The first read fixes the snapshot; the catalog is the one it holds.
  int64_t version = 0;
  {
    Statement st(db, "SELECT value FROM meta WHERE key = 'catalog'", false);
    if (st.Step() != SQLITE_ROW) return SqlFailure(db, "snapshot");
    version = st.Int(0);
  }
  {
    std::lock_guard lock(mutex_);
    if (catalog_ && version == catalog_version_) snap->catalog_ = catalog_;
  }
  if (!snap->catalog_) {
    auto loaded = ReadCatalog(db);
    if (!loaded) return std::unexpected(loaded.error());
    snap->catalog_ = std::make_shared<const Catalog>(std::move(*loaded));
    std::lock_guard lock(mutex_);
    // Another thread may have cached a newer catalog meanwhile: with 7 cached, a loaded 6 serves
    // only its own snapshot.
    if (version >= catalog_version_) {
      catalog_ = snap->catalog_;
      catalog_version_ = version;
    }
  }
  return snap;
}

}  // namespace docstore::storage
