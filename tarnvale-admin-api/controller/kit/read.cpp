// Reads of documents by filter, and by long lists of values in batches.
#include "tarnvale-admin-api/controller/kit/kit.h"

#include <algorithm>

#include "tarnvale-admin-api/controller/kit/bson_parts.h"

namespace tadmin::controller::kit {

// Builds a Filter into a BSON document and hands it to the store to fetch many documents, fetch
// one or count. Long lists of values or ids are cut into runs and read one after another, so their
// results are grouped by run and have no overall order. One failed run fails the whole read.
std::expected<std::vector<tv::mongo::Doc>, StoreError> FindDocs(tv::mongo::Copy& db, const char* coll,
                                                                const Filter& f, const std::vector<Sort>& sort) {
  tv::mongo::Doc o;
  AppendSort(o.get(), sort);
  tv::mongo::Doc filter = f.Build();
  return tv::mongo::FindAll(db, coll, filter.get(), o.get());
}

std::expected<tv::mongo::Doc, StoreError> FindDoc(tv::mongo::Copy& db, const char* coll, const Filter& f) {
  // Held in a local because only a raw pointer to it is passed on.
  tv::mongo::Doc filter = f.Build();
  return tv::mongo::FindOne(db, coll, filter.get());
}

std::expected<int64_t, StoreError> Count(tv::mongo::Copy& db, const char* coll, const Filter& f) {
  tv::mongo::Doc filter = f.Build();
  return tv::mongo::Count(db, coll, filter.get());
}

namespace {

// Runs `read` for each run of at most kInBatch entries and joins the results.
template <class T, class Read>
std::expected<std::vector<tv::mongo::Doc>, StoreError> InBatches(const std::vector<T>& all, Read read) {
  // An empty list never reaches `read`: the answer is an empty vector, without a query.
  std::vector<tv::mongo::Doc> out;
  for (std::size_t at = 0; at < all.size(); at += kInBatch) {
    // The last run may be shorter: with a limit of 1000, 2500 entries would make runs of 1000,
    // 1000 and 500.
    std::vector<T> part(all.begin() + at, all.begin() + std::min(all.size(), at + kInBatch));
    auto docs = read(part);
    if (!docs) return std::unexpected(docs.error());
    for (auto& d : *docs) out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// A value that falls into two runs brings its documents twice, so a caller that minds must remove
// repeats first.
std::expected<std::vector<tv::mongo::Doc>, StoreError> FindDocsIn(tv::mongo::Copy& db, const char* coll,
                                                                  const char* field,
                                                                  const std::vector<std::string>& values) {
  return InBatches(values, [&](const std::vector<std::string>& part) {
    Filter f;
    f.In(field, part);
    return FindDocs(db, coll, f);
  });
}

// `opts` goes with every run unchanged, so a limit or skip in it would count per run and not
// overall.
std::expected<std::vector<tv::mongo::Doc>, StoreError> FindDocsInIds(tv::mongo::Copy& db, const char* coll,
                                                                     const std::vector<ObjectId>& ids,
                                                                     const bson_t* opts) {
  return InBatches(ids, [&](const std::vector<ObjectId>& part) {
    Filter f;
    f.InIds(part);
    tv::mongo::Doc filter = f.Build();
    return tv::mongo::FindAll(db, coll, filter.get(), opts);
  });
}

}  // namespace tadmin::controller::kit
