#include "docstore/server/document_query.h"

#include <algorithm>

namespace docstore::server {

Result<std::vector<MatchedDoc>> CollectMatches(storage::DocumentStore& store, const storage::CollectionInfo& coll,
                                               const QueryOptions& options) {
  bool sorted = options.sort && !options.sort->Empty();
  std::vector<MatchedDoc> out;
  // Without a sort the scan can stop as soon as the page is complete.
  int64_t wanted = (!sorted && options.limit > 0) ? options.skip + options.limit : 0;
  int64_t seen = 0;
  auto r = store.Scan(coll, options.matcher, [&](int64_t rid, const bson_t* doc) {
    ++seen;
    if (sorted || seen > options.skip) out.push_back({rid, CopyDoc(doc)});
    return wanted == 0 || seen < wanted;
  });
  if (!r) return std::unexpected(r.error());
  if (!sorted) return out;
  std::stable_sort(out.begin(), out.end(), [&](const MatchedDoc& a, const MatchedDoc& b) {
    return options.sort->Compare(a.doc.get(), b.doc.get()) < 0;
  });
  size_t skip = std::min<size_t>(out.size(), static_cast<size_t>(std::max<int64_t>(options.skip, 0)));
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  if (options.limit > 0 && out.size() > static_cast<size_t>(options.limit)) out.resize(options.limit);
  return out;
}

}  // namespace docstore::server
