#pragma once
// Matching documents of a collection, sorted and paged, for the query and
// write commands alike.
#include "docstore/engine/engine.h"
#include "docstore/storage/store_reader.h"

#include <optional>
#include <vector>

namespace docstore::server {

using storage::MatchedDoc;

struct QueryOptions {
  const Matcher* matcher = nullptr;
  const SortSpec* sort = nullptr;  // natural order when null or empty
  int64_t skip = 0;
  int64_t limit = 0;  // 0: no limit
};

// Every match, in hand: for writes, which change what they found.
Result<std::vector<MatchedDoc>> CollectMatches(storage::StoreReader& store, const storage::CollectionInfo& coll,
                                               const QueryOptions& options);

// The documents a view shows, computed from its source; nullopt when the
// name is not a view.
Result<std::optional<std::vector<Doc>>> ViewContents(storage::StoreReader& store, const std::string& db,
                                                     const std::string& name);
// The same selection as a query over documents already in memory.
Result<std::vector<Doc>> MatchInMemory(std::vector<Doc> docs, const QueryOptions& options);
// Views are read-only: writes and index commands on one fail.
Result<void> RefuseView(const storage::StoreReader& store, const std::string& db, const std::string& name);

}  // namespace docstore::server
