#pragma once
// Collections, documents and indexes in one SQLite database (WAL mode,
// synchronous commits). Not thread-safe: the server calls it from one
// storage thread only, which also serialises every write.
#include "docstore/engine/engine.h"
#include "docstore/storage/index_keys.h"
#include "docstore/storage/user_record.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace docstore::storage {

struct CollectionInfo {
  int64_t id = 0;
  std::string db;
  std::string name;
  std::vector<IndexInfo> indexes;  // _id_ first, then in creation order
  std::string Namespace() const { return db + "." + name; }
  const IndexInfo* FindIndex(std::string_view index_name) const;
};

// A read-only view: the pipeline over another collection or view.
struct ViewInfo {
  std::string db;
  std::string name;
  std::string view_on;
  std::shared_ptr<const bson_t> pipeline;  // BSON array
};

// Called for each matching document in natural order; false stops the scan.
using DocVisitor = std::function<bool(int64_t rid, const bson_t* doc)>;

class DocumentStore {
 public:
  // Locks the folder against a second server and opens or creates the database.
  static Result<std::unique_ptr<DocumentStore>> Open(const std::string& dbpath);
  ~DocumentStore();
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  // One transaction per command; Commit returns once the write is durable,
  // or, inside a group, once the group's commit is.
  Result<void> Begin();
  Result<void> Commit();
  void Rollback();
  // Group commit: the commands run between these share one durable commit,
  // each still all-or-nothing on its own.
  Result<void> BeginGroup();
  Result<void> CommitGroup();
  // Nested unit for one document write inside the transaction.
  Result<void> Savepoint();
  Result<void> ReleaseSavepoint();
  void RollbackSavepoint();

  std::vector<std::string> Databases() const;
  std::vector<const CollectionInfo*> Collections(const std::string& db) const;
  const CollectionInfo* FindCollection(const std::string& db, const std::string& name) const;
  // Creates the collection with its _id index.
  Result<const CollectionInfo*> CreateCollection(const std::string& db, const std::string& name);
  Result<void> DropCollection(const std::string& db, const std::string& name);

  const ViewInfo* FindView(const std::string& db, const std::string& name) const;
  std::vector<const ViewInfo*> Views(const std::string& db) const;
  Result<void> CreateView(const std::string& db, const std::string& name, const std::string& view_on,
                          const bson_t* pipeline);
  Result<void> DropView(const std::string& db, const std::string& name);

  // spec is the listIndexes document (v, key, name, unique); keys are built
  // for existing documents and uniqueness is checked.
  Result<void> CreateIndex(const std::string& db, const std::string& coll, const bson_t* spec);
  Result<void> DropIndex(const std::string& db, const std::string& coll, const std::string& name);

  // Visits the documents matching filter (all when null), using an index for
  // top-level equality conditions when one fits, or for a top-level $in of
  // filter_doc (the filter's source document) on an index's first field.
  Result<void> Scan(const CollectionInfo& coll, const Matcher* filter, const DocVisitor& visit,
                    const bson_t* filter_doc = nullptr);
  Result<int64_t> Insert(const CollectionInfo& coll, const bson_t* doc);
  Result<void> Replace(const CollectionInfo& coll, int64_t rid, const bson_t* old_doc, const bson_t* new_doc);
  Result<void> Remove(const CollectionInfo& coll, int64_t rid, const bson_t* doc);
  Result<int64_t> Count(const CollectionInfo& coll);
  Result<int64_t> DataSize(const CollectionInfo& coll);
  // A command transaction is open (not yet committed or rolled back).
  bool InTransaction() const;
  // Documents read from disk since open; shows whether lookups use an index.
  uint64_t DocumentsRead() const { return documents_read_; }

  Result<std::vector<UserRecord>> AllUsers();
  Result<void> PutUser(const UserRecord& user);

 private:
  class Statement;
  DocumentStore(sqlite3* db, int lock_fd);
  Result<void> Exec(const char* sql);
  Result<void> LoadCatalog();
  Result<void> CheckUnique(const CollectionInfo& coll, const IndexInfo& index, const std::vector<IndexKey>& keys,
                           int64_t self_rid);
  Result<void> InsertKeys(const IndexInfo& index, const std::vector<IndexKey>& keys, int64_t rid);
  Result<void> DeleteKeys(const IndexInfo& index, const std::vector<IndexKey>& keys, int64_t rid);
  Result<std::vector<int64_t>> IndexCandidates(const CollectionInfo& coll, const Matcher& filter,
                                               const bson_t* filter_doc, bool* used);
  Result<void> LookupKeys(const IndexInfo& index, const std::string& prefix, bool exact, std::vector<int64_t>& rids);
  Statement& Prepare(const char* sql);

  sqlite3* db_;
  int lock_fd_;
  std::map<std::string, std::unique_ptr<Statement>> statements_;
  std::map<std::pair<std::string, std::string>, CollectionInfo> catalog_;
  std::map<std::pair<std::string, std::string>, ViewInfo> views_;
  uint64_t documents_read_ = 0;
  bool group_open_ = false;
  bool command_open_ = false;
};

}  // namespace docstore::storage
