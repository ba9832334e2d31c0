#pragma once
// Read snapshots beside the writer: each is a connection of its own inside
// a read transaction, so it sees the data as of its start while the writer
// goes on (SQLite's WAL keeps the older pages for it). Connections are kept
// for reuse once a snapshot ends.
#include "docstore/storage/store_reader.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace docstore::storage {

class SnapshotConnections;

class ReadSnapshot : public StoreReader {
 public:
  ~ReadSnapshot() override;

 protected:
  const Catalog& catalog() const override { return *catalog_; }

 private:
  friend class SnapshotConnections;
  ReadSnapshot(SnapshotConnections& connections, sqlite3* db) : StoreReader(db), connections_(connections) {}
  SnapshotConnections& connections_;
  std::shared_ptr<const Catalog> catalog_;
};

class SnapshotConnections {
 public:
  // dbpath: the data folder the writer opened.
  explicit SnapshotConnections(std::string dbpath);
  ~SnapshotConnections();
  SnapshotConnections(const SnapshotConnections&) = delete;
  SnapshotConnections& operator=(const SnapshotConnections&) = delete;

  // The data as committed now, for as long as the snapshot lives.
  Result<std::unique_ptr<ReadSnapshot>> Snapshot();
  // Snapshots alive now.
  int64_t Open() const { return open_; }

 private:
  friend class ReadSnapshot;
  void Return(sqlite3* db);

  std::string file_;
  std::mutex mutex_;
  std::vector<sqlite3*> idle_;
  std::shared_ptr<const Catalog> catalog_;
  int64_t catalog_version_ = -1;
  std::atomic<int64_t> open_{0};
};

}  // namespace docstore::storage
