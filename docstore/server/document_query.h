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
};

struct MatchedDoc {
  int64_t rid = 0;
  Doc doc;
};

Result<std::vector<MatchedDoc>> CollectMatches(storage::DocumentStore& store, const storage::CollectionInfo& coll,
                                               const QueryOptions& options);

}  // namespace docstore::server
