#pragma once
// Matching documents of a collection, sorted and paged, for the query and
// write commands alike.
#include "docstore/engine/engine.h"
#include "docstore/storage/document_store.h"

#include <vector>

namespace docstore::server {

struct QueryOptions {
  const Matcher* matcher = nullptr;
  const SortSpec* sort = nullptr;  // natural order when null or empty
  int64_t skip = 0;
  int64_t limit = 0;  // 0: no limit
  const bson_t* filter_doc = nullptr;  // the matcher's source, for $in lookups
};

struct MatchedDoc {
  int64_t rid = 0;
  Doc doc;
};

Result<std::vector<MatchedDoc>> CollectMatches(storage::DocumentStore& store, const storage::CollectionInfo& coll,
                                               const QueryOptions& options);

// The documents a view shows, computed from its source; nullopt when the
// name is not a view.
Result<std::optional<std::vector<Doc>>> ViewContents(storage::DocumentStore& store, const std::string& db,
                                                     const std::string& name);
// The same selection as CollectMatches over documents already in memory.
std::vector<Doc> MatchInMemory(std::vector<Doc> docs, const QueryOptions& options);
// Views are read-only: writes and index commands on one fail.
Result<void> RefuseView(const storage::DocumentStore& store, const std::string& db, const std::string& name);

}  // namespace docstore::server
