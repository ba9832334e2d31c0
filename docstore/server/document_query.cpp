/*
 * Gathers the documents that a query selects, from a stored collection or from a list already in
 * memory, and works out what a view contains. A view is followed through its source names down to
 * a collection, whose documents are copied and then passed through the pipelines on the way back
 * up, innermost first. Its contents can then be filtered, sorted and paged by MatchInMemory. A
 * failure at any step returns the error alone, without a partial list.
 */
#include "docstore/server/document_query.h"

#include "docstore/storage/error_codes.h"

#include <algorithm>

namespace docstore::server {

namespace {

// Positions of the page (skip, limit) in sort order; ties keep natural order.
template <class DocAt>
std::vector<size_t> SortedPage(size_t n, DocAt doc_at, const QueryOptions& options) {
  // Each key carries its position, so equal keys compare by position and ties stay in natural
  // order.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.emplace_back(options.sort->Key(doc_at(i)), i);
  size_t skip = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(options.skip, 0)));
  // With n 10, skip 4 and limit 3, end is 7: the first 7 are ordered and positions 4 to 6
  // returned. A skip of 20 is cut to 10 and leaves an empty page.
  size_t end = options.limit > 0 ? std::min<size_t>(n, skip + static_cast<size_t>(options.limit)) : n;
  // Only the page needs ordering: a paged list of a large result stays cheap.
  std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(end), keys.end());
  std::vector<size_t> order;
  order.reserve(end - skip);
  for (size_t i = skip; i < end; ++i) order.push_back(keys[i].second);
  return order;
}

}  // namespace

Result<std::vector<MatchedDoc>> CollectMatches(storage::StoreReader& store, const storage::CollectionInfo& coll,
                                               const QueryOptions& options) {
  auto stream = store.Query(coll, {options.matcher, options.sort, options.skip, options.limit});
  if (!stream) return std::unexpected(stream.error());
  std::vector<MatchedDoc> out;
  for (;;) {
    auto m = (*stream)->Next();
    if (!m) return std::unexpected(m.error());
    // A successful result holding nothing marks the end of the stream, unlike the error above.
    if (!*m) return out;
    out.push_back(std::move(**m));
  }
}

namespace {

// Views over views are resolved down to a collection; MongoDB allows 20 levels.
constexpr int kMaxViewDepth = 20;

// The first name has depth 0, so 20 stacked views put their collection at depth 20, which passes;
// one more view fails. A cycle ends at the same check.
Result<std::vector<Doc>> SourceDocs(storage::StoreReader& store, const std::string& db, const std::string& name,
                                    int depth) {
  if (depth > kMaxViewDepth) {
    return codes::Failure(codes::kCommandNotSupportedOnView, "View depth too deep or view cycle detected");
  }
  if (const storage::ViewInfo* view = store.FindView(db, name)) {
    auto pipeline = Pipeline::Compile(view->pipeline.get());
    if (!pipeline) return std::unexpected(pipeline.error());
    auto input = SourceDocs(store, db, view->view_on, depth + 1);
    if (!input) return std::unexpected(input.error());
    return pipeline->Run(std::move(*input));
  }
  // A missing collection counts as an empty one, so the views above it still run their pipelines.
  std::vector<Doc> docs;
  if (const storage::CollectionInfo* coll = store.FindCollection(db, name)) {
    auto r = store.Scan(*coll, nullptr, [&](int64_t, const bson_t* doc) {
      docs.push_back(CopyDoc(doc));
      return true;
    });
    if (!r) return std::unexpected(r.error());
  }
  return docs;
}

}  // namespace

Result<std::optional<std::vector<Doc>>> ViewContents(storage::StoreReader& store, const std::string& db,
                                                     const std::string& name) {
  if (!store.FindView(db, name)) return std::optional<std::vector<Doc>>{};
  auto docs = SourceDocs(store, db, name, 0);
  if (!docs) return std::unexpected(docs.error());
  return std::optional<std::vector<Doc>>(std::move(*docs));
}

Result<std::vector<Doc>> MatchInMemory(std::vector<Doc> docs, const QueryOptions& options) {
  std::vector<Doc> out;
  for (auto& d : docs) {
    auto m = options.matcher ? options.matcher->Test(d.get()) : Result<bool>(true);
    if (!m) return std::unexpected(m.error());
    if (*m) out.push_back(std::move(d));
  }
  if (options.sort && !options.sort->Empty()) {
    auto order = SortedPage(out.size(), [&](size_t i) { return out[i].get(); }, options);
    std::vector<Doc> page;
    // The order is complete before anything moves out, and no position occurs in it twice.
    for (size_t i : order) page.push_back(std::move(out[i]));
    return page;
  }
  size_t skip = std::min<size_t>(out.size(), static_cast<size_t>(std::max<int64_t>(options.skip, 0)));
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  if (options.limit > 0 && out.size() > static_cast<size_t>(options.limit)) out.resize(options.limit);
  return out;
}

Result<void> RefuseView(const storage::StoreReader& store, const std::string& db, const std::string& name) {
  if (!store.FindView(db, name)) return {};
  return codes::Failure(codes::kCommandNotSupportedOnView, "Namespace " + db + "." + name + " is a view, not a collection");
}

}  // namespace docstore::server
