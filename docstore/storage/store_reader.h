#pragma once
// Reads over one SQLite connection, whatever transaction it is in: the
// writer's own, or a reader's snapshot. Queries pick an index to find, to
// order or to count documents, and stream their results.
#include "docstore/engine/engine.h"
#include "docstore/storage/index_keys.h"

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace docstore::storage {

class Statement;

// An SQLite result code that means the disk (or the quota) has no room left.
bool DiskFull(sqlite3* db, int rc);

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
  std::shared_ptr<const tv::bson::Document> pipeline;  // BSON array
};

struct Catalog {
  std::map<std::pair<std::string, std::string>, CollectionInfo> collections;
  std::map<std::pair<std::string, std::string>, ViewInfo> views;
};

// Documents read from disk. A read past `bound` fails with
// codes::kReadPastBound, so that a read meant to be short gives way early.
struct ReadTally {
  uint64_t read = 0;
  uint64_t bound = std::numeric_limits<uint64_t>::max();
  bool Take() { return ++read <= bound; }
};

// Called for each matching document in natural order; false stops the scan.
using DocVisitor = std::function<bool(int64_t rid, const tv::bson::Document* doc)>;

struct MatchedDoc {
  int64_t rid = 0;
  Doc doc;
};

struct QuerySpec {
  const Matcher* matcher = nullptr;  // all documents when null
  const SortSpec* sort = nullptr;    // natural order when null or empty
  int64_t skip = 0;
  int64_t limit = 0;  // 0: no limit
  // hint {$natural: 1 | -1}: a collection scan in that direction, no index.
  int natural = 0;
};

// Matching documents one at a time; it reads the connection of the reader
// that made it, which must outlive it.
class DocStream {
 public:
  virtual ~DocStream() = default;
  virtual Result<std::optional<MatchedDoc>> Next() = 0;
};

class StoreReader {
 public:
  virtual ~StoreReader();
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  std::vector<std::string> Databases() const;
  std::vector<const CollectionInfo*> Collections(const std::string& db) const;
  const CollectionInfo* FindCollection(const std::string& db, const std::string& name) const;
  const ViewInfo* FindView(const std::string& db, const std::string& name) const;
  std::vector<const ViewInfo*> Views(const std::string& db) const;

  // The matching documents in the query's sort order, skipped and limited.
  Result<std::unique_ptr<DocStream>> Query(const CollectionInfo& coll, const QuerySpec& query);
  // Every matching document in natural order; false from visit stops.
  Result<void> Scan(const CollectionInfo& coll, const Matcher* filter, const DocVisitor& visit);
  // Documents matching, skipped and limited, counted without reading them
  // where an index or the collection's count answers the filter.
  Result<int64_t> CountMatches(const CollectionInfo& coll, const Matcher* filter, int64_t skip, int64_t limit);
  Result<int64_t> Count(const CollectionInfo& coll);
  // Documents whose top-level `field` holds a string; nullopt when not kept.
  Result<std::optional<int64_t>> TextCount(const CollectionInfo& coll, const std::string& field);
  // For writes that go on in turns: the rids an index narrows the filter to
  // (natural order), or nullopt when no index narrows it to a list.
  Result<std::optional<std::vector<int64_t>>> IndexCandidates(const CollectionInfo& coll, const Matcher* filter);
  // Matching documents after `after_rid`, in natural order.
  Result<std::unique_ptr<DocStream>> ScanAfter(const CollectionInfo& coll, const Matcher* filter, int64_t after_rid);
  Result<std::optional<Doc>> ReadDocument(int64_t rid);
  Result<int64_t> DataSize(const CollectionInfo& coll);
  // Documents read from disk since open; shows whether lookups use an index.
  uint64_t DocumentsRead() const { return tally_.read; }
  // Reads of more than `more` documents from now on fail with
  // codes::kReadPastBound, until Unbound.
  void BoundReads(uint64_t more) { tally_.bound = tally_.read + more; }
  void Unbound() { tally_.bound = std::numeric_limits<uint64_t>::max(); }

 protected:
  explicit StoreReader(sqlite3* db);
  virtual const Catalog& catalog() const = 0;
  Statement& Prepare(const char* sql);
  Result<void> Exec(const char* sql);
  void ClearStatements();

  sqlite3* db_;
  ReadTally tally_;

 private:
  friend class QueryPlanner;
  // The bounds less the fields that must hold a string where every document
  // holds one there (in `reduced`), or the bounds as they are.
  Result<const FilterBounds*> WithoutVacuousTexts(const CollectionInfo& coll, const FilterBounds* bounds,
                                                  FilterBounds& reduced);
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
};

// The catalog as stored in this connection's current view.
Result<Catalog> ReadCatalog(sqlite3* db);
IndexInfo IndexInfoFromSpec(int64_t id, const bson_t* spec, bool multikey);

}  // namespace docstore::storage
