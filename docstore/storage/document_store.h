#pragma once
// Collections, documents and indexes in one SQLite database (WAL mode,
// synchronous commits). The writer: one storage thread calls it, which
// serialises every write; readers use snapshots of their own (snapshot_connections.h).
#include "docstore/engine/engine.h"
#include "docstore/storage/disk_reserve.h"
#include "docstore/storage/index_keys.h"
#include "docstore/storage/store_reader.h"
#include "docstore/storage/user_record.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace docstore::storage {

// The log is checkpointed into the database and cut back to nothing when it
// grows past this after a commit, and at a clean stop.
inline constexpr int64_t kWalLimit = int64_t{8} << 20;

class DocumentStore : public StoreReader {
 public:
  // Locks the folder against a second server and opens or creates the database.
  static Result<std::unique_ptr<DocumentStore>> Open(const std::string& dbpath);
  ~DocumentStore() override;

  const std::string& DbPath() const { return dbpath_; }

  // One transaction per command; Commit returns once the write is durable,
  // or, inside a group, once the group's commit is.
  Result<void> Begin();
  Result<void> Commit();
  void Rollback();
  // Group commit: the commands run between these share one durable commit,
  // each still all-or-nothing on its own.
  Result<void> BeginGroup();
  Result<void> CommitGroup();

  // Creates the collection with its _id index.
  Result<const CollectionInfo*> CreateCollection(const std::string& db, const std::string& name);
  Result<void> DropCollection(const std::string& db, const std::string& name);

  Result<void> CreateView(const std::string& db, const std::string& name, const std::string& view_on,
                          const bson_t* pipeline);
  Result<void> DropView(const std::string& db, const std::string& name);

  // spec is the listIndexes document (v, key, name, unique); keys are built
  // for existing documents and uniqueness is checked.
  Result<void> CreateIndex(const std::string& db, const std::string& coll, const bson_t* spec);
  Result<void> DropIndex(const std::string& db, const std::string& coll, const std::string& name);

  Result<int64_t> Insert(const CollectionInfo& coll, const bson_t* doc);
  Result<void> Replace(const CollectionInfo& coll, int64_t rid, const bson_t* old_doc, const bson_t* new_doc);
  Result<void> Remove(const CollectionInfo& coll, int64_t rid, const bson_t* doc);
  // A command transaction is open (not yet committed or rolled back).
  bool InTransaction() const;

  Result<std::vector<UserRecord>> AllUsers();
  Result<void> PutUser(const UserRecord& user);

 protected:
  const Catalog& catalog() const override { return catalog_; }

 private:
  DocumentStore(sqlite3* db, int lock_fd, const std::string& dbpath);
  // A failed statement as an error; lack of space also lets the reserve go.
  std::unexpected<Error> Failed(const char* what);
  // Exec, with the same for lack of space.
  Result<void> Run(const char* sql);
  void OutOfSpace();
  // After a transaction: bounds the log and takes the reserve back once there is room.
  void MaintainLog();
  Result<void> LoadCatalog();
  Result<void> CatalogChanged();
  Result<void> MarkMultikey(int64_t index_id);
  Result<void> AddToCount(const CollectionInfo& coll, int64_t delta);
  // Counts the document's top-level string fields in or out (text_counts).
  void AddTexts(const CollectionInfo& coll, const bson_t* doc, int64_t delta);
  Result<void> LoadTextFields();
  Result<void> CountTextsOfAll();
  Result<void> FlushCounts();
  Result<void> CheckUnique(const CollectionInfo& coll, const IndexInfo& index, const std::vector<IndexKey>& keys,
                           int64_t self_rid);
  Result<void> InsertKeys(const IndexInfo& index, const std::vector<IndexKey>& keys, int64_t rid);
  Result<void> DeleteKeys(const IndexInfo& index, const std::vector<IndexKey>& keys, int64_t rid);

  int lock_fd_;
  std::string dbpath_;
  DiskReserve reserve_;
  bool full_logged_ = false;
  bool checkpoint_due_ = false;
  Catalog catalog_;
  std::map<int64_t, int64_t> pending_counts_;  // collection id -> documents added by the open command
  // collection id -> field -> documents with it as a string added by the open command
  std::map<int64_t, std::map<std::string, int64_t, std::less<>>> pending_texts_;
  // The fields text_counts keeps per collection (a few: beyond, a field is not counted).
  std::map<int64_t, std::set<std::string, std::less<>>> text_fields_;
  bool group_open_ = false;
  bool command_open_ = false;
};

}  // namespace docstore::storage
