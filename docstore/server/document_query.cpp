#include "docstore/server/document_query.h"

#include "docstore/storage/error_codes.h"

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

namespace {

// Views over views are resolved down to a collection; MongoDB allows 20 levels.
constexpr int kMaxViewDepth = 20;

Result<std::vector<Doc>> SourceDocs(storage::DocumentStore& store, const std::string& db, const std::string& name,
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

Result<std::optional<std::vector<Doc>>> ViewContents(storage::DocumentStore& store, const std::string& db,
                                                     const std::string& name) {
  if (!store.FindView(db, name)) return std::optional<std::vector<Doc>>{};
  auto docs = SourceDocs(store, db, name, 0);
  if (!docs) return std::unexpected(docs.error());
  return std::optional<std::vector<Doc>>(std::move(*docs));
}

std::vector<Doc> MatchInMemory(std::vector<Doc> docs, const QueryOptions& options) {
  std::vector<Doc> out;
  for (auto& d : docs)
    if (!options.matcher || options.matcher->Matches(d.get())) out.push_back(std::move(d));
  if (options.sort && !options.sort->Empty()) {
    std::stable_sort(out.begin(), out.end(),
                     [&](const Doc& a, const Doc& b) { return options.sort->Compare(a.get(), b.get()) < 0; });
  }
  size_t skip = std::min<size_t>(out.size(), static_cast<size_t>(std::max<int64_t>(options.skip, 0)));
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  if (options.limit > 0 && out.size() > static_cast<size_t>(options.limit)) out.resize(options.limit);
  return out;
}

Result<void> RefuseView(const storage::DocumentStore& store, const std::string& db, const std::string& name) {
  if (!store.FindView(db, name)) return {};
  return codes::Failure(codes::kCommandNotSupportedOnView, "Namespace " + db + "." + name + " is a view, not a collection");
}

}  // namespace docstore::server
