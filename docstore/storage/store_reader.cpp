#include "docstore/storage/store_reader.h"

#include "docstore/storage/error_codes.h"
#include "docstore/storage/sqlite_statement.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>

namespace docstore::storage {
namespace {

using codes::Failure;

// More candidates than this from one index: a scan costs as much, in bounded memory.
constexpr size_t kMaxCandidates = 100000;
constexpr size_t kMaxInRanges = 1000;
// A filtering index with at most this many keys is read rather than walking the sort index.
constexpr int64_t kCandidatesOverWalk = 1000;
// MongoDB's limit for a sort held in memory.
constexpr size_t kSortMemoryLimit = 100 * 1024 * 1024;
// Documents kept in hand while ties of the sort are put in natural order.
constexpr size_t kGroupDocs = 64;

// skip + limit, where a page ends; both come from the client, so a sum past
// the largest count is that count.
int64_t PageEnd(int64_t skip, int64_t limit) {
  int64_t end;
  return __builtin_add_overflow(skip, limit, &end) ? std::numeric_limits<int64_t>::max() : end;
}

std::unexpected<Error> SqlFailure(sqlite3* db, const char* what) {
  return Failure(codes::kInternalError, std::string("storage error (") + what + "): " + sqlite3_errmsg(db));
}

std::unexpected<Error> PastBound() {
  return Failure(codes::kReadPastBound, "the read went past the documents it was allowed");
}

// The smallest byte string greater than every string starting with prefix;
// empty when there is none.
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

std::string KeyOf(const bson_value_t& v, bool descending) {
  std::string k;
  AppendKeyString(k, v, descending);
  return k;
}

// Keys in [lo, hi); an empty hi has no upper bound.
struct KeyRange {
  std::string lo, hi;
};

// How one index narrows a filter.
struct IndexChoice {
  const IndexInfo* index = nullptr;
  std::vector<KeyRange> ranges;  // ascending key order
  size_t eq_fields = 0;          // leading fields fixed by equality
  bool has_in = false;
  size_t in_field = 0;
  bool has_range = false;
  bool narrows = false;  // reads fewer than all keys
  bool exact = false;    // the ranges hold exactly the filter's matches, once each
  int Score() const { return static_cast<int>(eq_fields) * 4 + (has_in ? 2 : 0) + (has_range ? 1 : 0); }
};

IndexChoice Choose(const IndexInfo& index, const FilterBounds& bounds) {
  IndexChoice c;
  c.index = &index;
  std::vector<std::string> prefixes{""};
  std::set<const PathBounds*> full;  // paths whose every bound the ranges apply
  size_t i = 0;
  for (; i < index.fields.size(); ++i) {
    const PathBounds* pb = bounds.Find(index.fields[i].path);
    if (!pb) break;
    bool desc = index.fields[i].descending;
    if (pb->eq) {
      for (auto& p : prefixes) p += KeyOf(*pb->eq, desc);
      if (!c.has_in) ++c.eq_fields;
      if (!pb->in && !pb->lower && !pb->upper) full.insert(pb);
      continue;
    }
    if (pb->in && !c.has_in && pb->in->size() <= kMaxInRanges) {
      std::vector<std::string> keys;
      for (const auto& v : *pb->in) keys.push_back(KeyOf(v, desc));
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      std::vector<std::string> next;
      for (const auto& p : prefixes)
        for (const auto& k : keys) next.push_back(p + k);
      prefixes = std::move(next);
      c.has_in = true;
      c.in_field = i;
      if (!pb->lower && !pb->upper) full.insert(pb);
      continue;
    }
    break;
  }
  std::string lo_suffix, hi_suffix;
  if (i < index.fields.size()) {
    const PathBounds* pb = bounds.Find(index.fields[i].path);
    if (pb && !pb->eq && !pb->in && (pb->lower || pb->upper)) {
      bool desc = index.fields[i].descending;
      const bson_value_t& any = pb->lower ? *pb->lower : *pb->upper;
      // The operand's type bracket: keys of that type start with its type byte.
      std::string bracket = KeyOf(any, desc).substr(0, 1);
      lo_suffix = bracket;
      hi_suffix = PrefixEnd(bracket);
      // Both ends of a range over a multikey index may hold for different
      // elements of one array: only one end may narrow there.
      bool use_lower = pb->lower.has_value(), use_upper = pb->upper && (!index.multikey || !pb->lower);
      auto raise = [&](const std::string& lo) { lo_suffix = std::max(lo_suffix, lo); };
      auto lower_hi = [&](const std::string& hi) { hi_suffix = std::min(hi_suffix, hi); };
      if (use_lower) {
        std::string k = KeyOf(*pb->lower, desc);
        if (!desc) raise(pb->lower_inclusive ? k : PrefixEnd(k));
        else lower_hi(pb->lower_inclusive ? PrefixEnd(k) : k);
      }
      if (use_upper) {
        std::string k = KeyOf(*pb->upper, desc);
        if (!desc) lower_hi(pb->upper_inclusive ? PrefixEnd(k) : k);
        else raise(pb->upper_inclusive ? k : PrefixEnd(k));
      }
      c.has_range = true;
      if (use_lower == pb->lower.has_value() && use_upper == pb->upper.has_value()) full.insert(pb);
    }
  }
  for (const auto& p : prefixes) {
    if (c.has_range) {
      std::string hi = p + hi_suffix;
      if (p + lo_suffix < hi) c.ranges.push_back({p + lo_suffix, hi});
    } else {
      c.ranges.push_back({p, PrefixEnd(p)});
    }
  }
  c.narrows = c.eq_fields > 0 || c.has_in || c.has_range;
  c.exact = bounds.exact && bounds.texts.empty() && !index.multikey && full.size() == bounds.paths.size();
  return c;
}

// The sort's fields, less the leading ones the filter fixes to one value.
// An equality fixes the sort key only where no document holds an array
// there, which a non-multikey index over the path shows.
std::vector<std::pair<std::string, int>> EffectiveSort(const SortSpec& sort, const FilterBounds& bounds,
                                                       const CollectionInfo& coll) {
  auto fields = sort.Fields();
  auto single_valued = [&](const std::string& path) {
    for (const IndexInfo& idx : coll.indexes) {
      if (idx.multikey) continue;
      for (const IndexField& f : idx.fields)
        if (f.path == path) return true;
    }
    return false;
  };
  size_t skip = 0;
  while (skip < fields.size()) {
    const PathBounds* pb = bounds.Find(fields[skip].first);
    if (!pb || !pb->eq || !single_valued(fields[skip].first)) break;
    ++skip;
  }
  fields.erase(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(skip));
  return fields;
}

// Whether walking the choice's ranges gives the sort order; how to walk.
bool GivesOrder(const IndexChoice& c, const std::vector<std::pair<std::string, int>>& sort, bool* descending,
                bool* full_key) {
  const auto& fields = c.index->fields;
  size_t start = c.has_in ? c.in_field : c.eq_fields;
  if (sort.empty() || start + sort.size() > fields.size()) return false;
  bool flip = false;
  for (size_t k = 0; k < sort.size(); ++k) {
    const IndexField& f = fields[start + k];
    if (f.path != sort[k].first) return false;
    bool differs = f.descending != (sort[k].second < 0);
    if (k == 0) flip = differs;
    else if (differs != flip) return false;
  }
  *descending = flip;
  *full_key = start + sort.size() == fields.size();
  return true;
}

class ScanStream : public DocStream {
 public:
  ScanStream(sqlite3* db, int64_t coll_id, const Matcher* matcher, bool reverse, ReadTally* reads,
             int64_t after_rid = 0)
      : db_(db),
        st_(db, reverse ? "SELECT rid, doc FROM documents WHERE coll_id = ? AND rid > ? ORDER BY rid DESC"
                        : "SELECT rid, doc FROM documents WHERE coll_id = ? AND rid > ? ORDER BY rid",
            false),
        matcher_(matcher),
        reads_(reads) {
    st_.Bind(1, coll_id).Bind(2, after_rid);
  }
  Result<std::optional<MatchedDoc>> Next() override {
    int rc;
    while ((rc = st_.Step()) == SQLITE_ROW) {
      if (!reads_->Take()) return PastBound();
      bson_t view;
      if (!st_.BlobView(1, &view)) continue;
      if (matcher_) {
        auto m = matcher_->Test(&view);
        if (!m) return std::unexpected(m.error());
        if (!*m) continue;
      }
      return MatchedDoc{st_.Int(0), CopyDoc(&view)};
    }
    if (rc != SQLITE_DONE) return SqlFailure(db_, "scan");
    return std::nullopt;
  }

 private:
  sqlite3* db_;
  Statement st_;
  const Matcher* matcher_;
  ReadTally* reads_;
};

// Documents by rid, from one connection.
class Fetcher {
 public:
  Fetcher(sqlite3* db, ReadTally* reads) : db_(db), st_(db, "SELECT doc FROM documents WHERE rid = ?", false), reads_(reads) {}
  Result<std::optional<Doc>> Get(int64_t rid) {
    st_.Reset().Bind(1, rid);
    int rc = st_.Step();
    if (rc == SQLITE_DONE) return std::optional<Doc>();
    if (rc != SQLITE_ROW) return SqlFailure(db_, "read");
    if (!reads_->Take()) return PastBound();
    return std::optional<Doc>(st_.Blob(0));
  }

 private:
  sqlite3* db_;
  Statement st_;
  ReadTally* reads_;
};

Result<bool> Passes(const Matcher* matcher, const bson_t* doc) {
  if (!matcher) return true;
  return matcher->Test(doc);
}

class RidStream : public DocStream {
 public:
  RidStream(sqlite3* db, std::vector<int64_t> rids, const Matcher* matcher, ReadTally* reads)
      : fetch_(db, reads), rids_(std::move(rids)), matcher_(matcher) {}
  Result<std::optional<MatchedDoc>> Next() override {
    while (next_ < rids_.size()) {
      int64_t rid = rids_[next_++];
      auto doc = fetch_.Get(rid);
      if (!doc) return std::unexpected(doc.error());
      if (!*doc) continue;
      auto m = Passes(matcher_, doc->value().get());
      if (!m) return std::unexpected(m.error());
      if (*m) return MatchedDoc{rid, std::move(**doc)};
    }
    return std::nullopt;
  }

 private:
  Fetcher fetch_;
  std::vector<int64_t> rids_;
  size_t next_ = 0;
  const Matcher* matcher_;
};

// Walks index ranges in key order. Ties of the sort come out in natural
// order, as a sort in memory leaves them: by SQL where the sort covers the
// whole key, else by regrouping on each document's sort key.
class WalkStream : public DocStream {
 public:
  struct Options {
    bool descending = false;
    bool full_key = false;
    bool dedupe = false;    // multikey: a document shows up once, at its first key
    int64_t offset = 0;     // leading entries to pass over unread (exact single-range walks)
    const Matcher* matcher = nullptr;
    const SortSpec* sort = nullptr;
  };
  WalkStream(sqlite3* db, int64_t index_id, std::vector<KeyRange> ranges, Options options, ReadTally* reads)
      : db_(db), fetch_(db, reads), index_id_(index_id), ranges_(std::move(ranges)), o_(options) {
    if (o_.descending) std::reverse(ranges_.begin(), ranges_.end());
  }

  Result<std::optional<MatchedDoc>> Next() override {
    for (;;) {
      if (!ready_.empty()) {
        MatchedDoc out = std::move(ready_.front());
        ready_.pop_front();
        if (!out.doc) {
          auto doc = fetch_.Get(out.rid);
          if (!doc) return std::unexpected(doc.error());
          if (!*doc) continue;
          out.doc = std::move(**doc);
        }
        return std::optional<MatchedDoc>(std::move(out));
      }
      if (done_) return std::nullopt;
      auto entry = NextEntry();
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) {
        done_ = true;
        Flush();
        continue;
      }
      int64_t rid = **entry;
      if (o_.dedupe && !seen_.insert(rid).second) continue;
      auto doc = fetch_.Get(rid);
      if (!doc) return std::unexpected(doc.error());
      if (!*doc) continue;
      auto m = Passes(o_.matcher, doc->value().get());
      if (!m) return std::unexpected(m.error());
      if (!*m) continue;
      if (o_.full_key || !o_.sort) return std::optional<MatchedDoc>(MatchedDoc{rid, std::move(**doc)});
      std::string key = o_.sort->Key(doc->value().get());
      if (!group_.empty() && key != group_key_) Flush();
      group_key_ = std::move(key);
      group_.push_back({rid, group_.size() < kGroupDocs ? std::move(**doc) : Doc()});
    }
  }

 private:
  void Flush() {
    std::stable_sort(group_.begin(), group_.end(), [](const MatchedDoc& a, const MatchedDoc& b) { return a.rid < b.rid; });
    for (auto& m : group_) ready_.push_back(std::move(m));
    group_.clear();
  }

  // The next index entry's rid, or nullopt after the last range.
  Result<std::optional<int64_t>> NextEntry() {
    for (;;) {
      if (!st_) {
        if (range_ >= ranges_.size()) return std::optional<int64_t>();
        const KeyRange& r = ranges_[range_];
        // Ties of a full key come out by rid either way; the descending walk
        // sorts each run of equal keys, which SQLite does as it goes.
        std::string sql = "SELECT rid FROM index_keys WHERE index_id = ?1 AND key >= ?2";
        if (!r.hi.empty()) sql += " AND key < ?3";
        sql += o_.descending ? " ORDER BY key DESC, rid" : " ORDER BY key, rid";
        if (o_.offset > 0) sql += " LIMIT -1 OFFSET ?4";
        st_ = std::make_unique<Statement>(db_, sql.c_str(), false);
        st_->Bind(1, index_id_).BindBlob(2, r.lo.data(), r.lo.size());
        if (!r.hi.empty()) st_->BindBlob(3, r.hi.data(), r.hi.size());
        if (o_.offset > 0) st_->Bind(4, o_.offset);
      }
      int rc = st_->Step();
      if (rc == SQLITE_ROW) return std::optional<int64_t>(st_->Int(0));
      if (rc != SQLITE_DONE) return SqlFailure(db_, "index walk");
      st_.reset();
      ++range_;
    }
  }

  sqlite3* db_;
  Fetcher fetch_;
  int64_t index_id_;
  std::vector<KeyRange> ranges_;
  Options o_;
  size_t range_ = 0;
  std::unique_ptr<Statement> st_;
  std::unordered_set<int64_t> seen_;
  std::string group_key_;
  std::vector<MatchedDoc> group_;
  std::deque<MatchedDoc> ready_;
  bool done_ = false;
};

// A blocking sort: every match's sort key and rid, or only the first
// skip + limit of them, then the documents fetched again in order.
class SortedStream : public DocStream {
 public:
  SortedStream(sqlite3* db, std::unique_ptr<DocStream> inner, const SortSpec* sort, int64_t keep, ReadTally* reads)
      : fetch_(db, reads), inner_(std::move(inner)), sort_(sort), keep_(static_cast<size_t>(keep)) {}

  Result<std::optional<MatchedDoc>> Next() override {
    if (inner_) {
      if (auto r = Collect(); !r) return std::unexpected(r.error());
      inner_.reset();
    }
    while (next_ < entries_.size()) {
      int64_t rid = entries_[next_++].second;
      auto doc = fetch_.Get(rid);
      if (!doc) return std::unexpected(doc.error());
      if (*doc) return MatchedDoc{rid, std::move(**doc)};
    }
    return std::nullopt;
  }

 private:
  using Entry = std::pair<std::string, int64_t>;  // sort key, rid: ties in natural order

  static size_t Cost(const Entry& e) { return e.first.size() + sizeof(Entry) + 16; }

  // What is held counts against the limit in both forms: a top-k heap with
  // a huge limit is no smaller than a full sort.
  Result<void> Collect() {
    size_t bytes = 0;
    for (;;) {
      auto m = inner_->Next();
      if (!m) return std::unexpected(m.error());
      if (!*m) break;
      Entry e{sort_->Key((*m)->doc.get()), (*m)->rid};
      if (keep_ > 0 && entries_.size() == keep_ && !(e < entries_.front())) continue;
      bytes += Cost(e);
      if (bytes > kSortMemoryLimit) {
        return std::unexpected(Error{292, "QueryExceededMemoryLimitNoDiskUseAllowed",
                                     "Sort exceeded memory limit of 104857600 bytes, but did not opt in to "
                                     "external sorting."});
      }
      entries_.push_back(std::move(e));
      if (keep_ == 0) continue;
      // The first keep_ in order: a heap whose top is the last of them.
      std::push_heap(entries_.begin(), entries_.end());
      if (entries_.size() > keep_) {
        std::pop_heap(entries_.begin(), entries_.end());
        bytes -= Cost(entries_.back());
        entries_.pop_back();
      }
    }
    if (keep_ > 0)
      std::sort_heap(entries_.begin(), entries_.end());
    else
      std::sort(entries_.begin(), entries_.end());
    return {};
  }

  Fetcher fetch_;
  std::unique_ptr<DocStream> inner_;
  const SortSpec* sort_;
  size_t keep_;
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

class PageStream : public DocStream {
 public:
  PageStream(std::unique_ptr<DocStream> inner, int64_t skip, int64_t limit)
      : inner_(std::move(inner)), skip_(skip), limit_(limit) {}
  Result<std::optional<MatchedDoc>> Next() override {
    if (limit_ > 0 && given_ >= limit_) return std::nullopt;
    for (;;) {
      auto m = inner_->Next();
      if (!m || !*m) return m;
      if (skip_ > 0) {
        --skip_;
        continue;
      }
      ++given_;
      return m;
    }
  }

 private:
  std::unique_ptr<DocStream> inner_;
  int64_t skip_, limit_, given_ = 0;
};

}  // namespace

const IndexInfo* CollectionInfo::FindIndex(std::string_view index_name) const {
  for (const auto& idx : indexes)
    if (idx.name == index_name) return &idx;
  return nullptr;
}

// Index selection: which index narrows the filter, which one gives the
// order, and what it costs to ask.
class QueryPlanner {
 public:
  QueryPlanner(StoreReader& reader, const CollectionInfo& coll) : r_(reader), coll_(coll) {}

  Result<std::unique_ptr<DocStream>> Plan(const QuerySpec& spec) {
    static const FilterBounds kAll;
    // Without conditions that ask nothing, a page of the console's lists
    // (an empty pattern on every field) skips inside the index.
    FilterBounds reduced;
    auto narrowed = r_.WithoutVacuousTexts(coll_, spec.matcher ? &spec.matcher->Bounds() : nullptr, reduced);
    if (!narrowed) return std::unexpected(narrowed.error());
    const FilterBounds& bounds = *narrowed ? **narrowed : kAll;
    bool sorted = spec.sort && !spec.sort->Empty();
    if (spec.natural != 0) {
      return Finish(std::make_unique<ScanStream>(r_.db_, coll_.id, spec.matcher, spec.natural < 0, &r_.tally_),
                    spec, sorted);
    }
    std::optional<IndexChoice> filtering;
    for (const IndexInfo& idx : coll_.indexes) {
      IndexChoice c = Choose(idx, bounds);
      if (c.narrows && (!filtering || c.Score() > filtering->Score() ||
                        (c.Score() == filtering->Score() && idx.unique && !filtering->index->unique))) {
        filtering = std::move(c);
      }
    }
    if (sorted) {
      auto wanted = EffectiveSort(*spec.sort, bounds, coll_);
      std::optional<IndexChoice> ordering;
      bool descending = false, full_key = false;
      // A document of a multikey index sorts by its smallest or largest
      // element: a walk finds it there only over the sort fields' whole range.
      FilterBounds unbounded_sort = bounds;
      unbounded_sort.exact = false;
      std::erase_if(unbounded_sort.paths, [&](const PathBounds& p) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == p.path; });
      });
      for (const IndexInfo& idx : coll_.indexes) {
        IndexChoice c = Choose(idx, idx.multikey ? unbounded_sort : bounds);
        bool d = false, f = false;
        if (!GivesOrder(c, wanted, &d, &f)) continue;
        // Ranges of an $in give the order only when the sort starts on its field.
        if (c.has_in && wanted.front().first != idx.fields[c.in_field].path) continue;
        if (!ordering || c.Score() > ordering->Score()) {
          ordering = std::move(c);
          descending = d;
          full_key = f;
        }
      }
      if (ordering) {
        bool walk = true;
        if (!ordering->narrows && filtering) {
          // Fetching the filtering index's c documents and sorting them costs
          // about c reads; walking the sort index until skip + limit of them
          // turned up, about (skip + limit) * total / c. The walk wins when
          // c * c > (skip + limit) * total.
          auto total = r_.Count(coll_);
          if (!total) return std::unexpected(total.error());
          double wanted_docs =
              static_cast<double>(spec.limit > 0 ? PageEnd(spec.skip, spec.limit) : *total);
          int64_t threshold = std::max<int64_t>(
              static_cast<int64_t>(std::sqrt(wanted_docs * static_cast<double>(*total))), kCandidatesOverWalk);
          auto n = CountKeys(*filtering, threshold + 1);
          if (!n) return std::unexpected(n.error());
          walk = *n > threshold;
        }
        if (walk) return Walk(std::move(*ordering), spec, descending, full_key);
      }
    }
    std::unique_ptr<DocStream> source;
    if (filtering) {
      auto rids = Candidates(*filtering);
      if (!rids) return std::unexpected(rids.error());
      if (*rids) {
        source = std::make_unique<RidStream>(r_.db_, std::move(**rids), filtering->exact ? nullptr : spec.matcher,
                                             &r_.tally_);
      }
    }
    if (!source) source = std::make_unique<ScanStream>(r_.db_, coll_.id, spec.matcher, false, &r_.tally_);
    return Finish(std::move(source), spec, sorted);
  }

  // Keys in the choice's ranges, counting at most `cap`.
  Result<int64_t> CountKeys(const IndexChoice& c, int64_t cap) {
    int64_t total = 0;
    for (const KeyRange& r : c.ranges) {
      Statement& st = r.hi.empty()
                          ? r_.Prepare("SELECT COUNT(*) FROM (SELECT 1 FROM index_keys WHERE index_id = ?1 AND key >= ?2 LIMIT ?4)")
                          : r_.Prepare("SELECT COUNT(*) FROM (SELECT 1 FROM index_keys WHERE index_id = ?1 AND key >= ?2 "
                                       "AND key < ?3 LIMIT ?4)");
      st.Bind(1, c.index->id).BindBlob(2, r.lo.data(), r.lo.size());
      if (!r.hi.empty()) st.BindBlob(3, r.hi.data(), r.hi.size());
      st.Bind(4, cap < 0 ? -1 : cap - total);
      if (st.Step() != SQLITE_ROW) return SqlFailure(r_.db_, "count");
      total += st.Int(0);
      if (cap >= 0 && total >= cap) break;
    }
    return total;
  }

  // The rids of the narrowing index the query would read, when it reads a list.
  Result<std::optional<std::vector<int64_t>>> NarrowedRids(const FilterBounds& bounds) {
    std::optional<IndexChoice> filtering;
    for (const IndexInfo& idx : coll_.indexes) {
      IndexChoice c = Choose(idx, bounds);
      if (c.narrows && (!filtering || c.Score() > filtering->Score() ||
                        (c.Score() == filtering->Score() && idx.unique && !filtering->index->unique))) {
        filtering = std::move(c);
      }
    }
    if (!filtering) return std::optional<std::vector<int64_t>>();
    return Candidates(*filtering);
  }

  // The exact count of the filter's matches when some index holds it.
  Result<std::optional<int64_t>> ExactCount(const FilterBounds& bounds) {
    for (const IndexInfo& idx : coll_.indexes) {
      IndexChoice c = Choose(idx, bounds);
      if (!c.exact) continue;
      auto n = CountKeys(c, -1);
      if (!n) return std::unexpected(n.error());
      return std::optional<int64_t>(*n);
    }
    return std::optional<int64_t>();
  }

 private:
  Result<std::unique_ptr<DocStream>> Walk(IndexChoice c, const QuerySpec& spec, bool descending, bool full_key) {
    WalkStream::Options o;
    o.descending = descending;
    o.full_key = full_key;
    o.dedupe = c.index->multikey;
    o.matcher = c.exact ? nullptr : spec.matcher;
    o.sort = spec.sort;
    int64_t skip = spec.skip;
    // Entries that are exactly the matches, in order: the skip is passed over in the index alone.
    if (c.exact && full_key && c.ranges.size() == 1) {
      o.offset = skip;
      skip = 0;
    }
    std::unique_ptr<DocStream> s =
        std::make_unique<WalkStream>(r_.db_, c.index->id, std::move(c.ranges), o, &r_.tally_);
    if (skip == 0 && spec.limit == 0) return s;
    return std::unique_ptr<DocStream>(std::make_unique<PageStream>(std::move(s), skip, spec.limit));
  }

  Result<std::unique_ptr<DocStream>> Finish(std::unique_ptr<DocStream> s, const QuerySpec& spec, bool sorted) {
    if (sorted) {
      int64_t keep = spec.limit > 0 ? PageEnd(spec.skip, spec.limit) : 0;
      s = std::make_unique<SortedStream>(r_.db_, std::move(s), spec.sort, keep, &r_.tally_);
    }
    if (spec.skip == 0 && spec.limit == 0) return s;
    return std::unique_ptr<DocStream>(std::make_unique<PageStream>(std::move(s), spec.skip, spec.limit));
  }

  // The rids in the choice's ranges in natural order; nullopt when there are
  // too many for a list.
  Result<std::optional<std::vector<int64_t>>> Candidates(const IndexChoice& c) {
    std::vector<int64_t> rids;
    for (const KeyRange& r : c.ranges) {
      Statement& st = r.hi.empty() ? r_.Prepare("SELECT rid FROM index_keys WHERE index_id = ? AND key >= ?")
                                   : r_.Prepare("SELECT rid FROM index_keys WHERE index_id = ? AND key >= ? AND key < ?");
      st.Bind(1, c.index->id).BindBlob(2, r.lo.data(), r.lo.size());
      if (!r.hi.empty()) st.BindBlob(3, r.hi.data(), r.hi.size());
      int rc;
      while ((rc = st.Step()) == SQLITE_ROW) {
        rids.push_back(st.Int(0));
        if (rids.size() > kMaxCandidates) return std::optional<std::vector<int64_t>>();
      }
      if (rc != SQLITE_DONE) return SqlFailure(r_.db_, "index lookup");
    }
    std::sort(rids.begin(), rids.end());
    rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
    return std::optional<std::vector<int64_t>>(std::move(rids));
  }

  StoreReader& r_;
  const CollectionInfo& coll_;
};

StoreReader::StoreReader(sqlite3* db) : db_(db) {}

StoreReader::~StoreReader() = default;

void StoreReader::ClearStatements() { statements_.clear(); }

Statement& StoreReader::Prepare(const char* sql) {
  auto it = statements_.find(std::string_view(sql));
  if (it == statements_.end()) it = statements_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
  return it->second->Reset();
}

Result<void> StoreReader::Exec(const char* sql) {
  char* err = nullptr;
  if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err); rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return Failure(DiskFull(db_, rc) ? codes::kOutOfDiskSpace : codes::kInternalError, "storage error: " + msg);
  }
  return {};
}

bool DiskFull(sqlite3* db, int rc) {
  return (rc & 0xFF) == SQLITE_FULL || ((rc & 0xFF) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC);
}

std::vector<std::string> StoreReader::Databases() const {
  std::set<std::string> dbs;
  for (const auto& [key, info] : catalog().collections) dbs.insert(key.first);
  for (const auto& [key, view] : catalog().views) dbs.insert(key.first);
  return {dbs.begin(), dbs.end()};
}

std::vector<const CollectionInfo*> StoreReader::Collections(const std::string& db) const {
  std::vector<const CollectionInfo*> out;
  for (const auto& [key, info] : catalog().collections)
    if (key.first == db) out.push_back(&info);
  return out;
}

const CollectionInfo* StoreReader::FindCollection(const std::string& db, const std::string& name) const {
  auto it = catalog().collections.find({db, name});
  return it == catalog().collections.end() ? nullptr : &it->second;
}

const ViewInfo* StoreReader::FindView(const std::string& db, const std::string& name) const {
  auto it = catalog().views.find({db, name});
  return it == catalog().views.end() ? nullptr : &it->second;
}

std::vector<const ViewInfo*> StoreReader::Views(const std::string& db) const {
  std::vector<const ViewInfo*> out;
  for (const auto& [key, v] : catalog().views)
    if (key.first == db) out.push_back(&v);
  return out;
}

Result<std::unique_ptr<DocStream>> StoreReader::Query(const CollectionInfo& coll, const QuerySpec& spec) {
  return QueryPlanner(*this, coll).Plan(spec);
}

Result<void> StoreReader::Scan(const CollectionInfo& coll, const Matcher* filter, const DocVisitor& visit) {
  auto stream = Query(coll, QuerySpec{filter});
  if (!stream) return std::unexpected(stream.error());
  for (;;) {
    auto m = (*stream)->Next();
    if (!m) return std::unexpected(m.error());
    if (!*m || !visit((*m)->rid, (*m)->doc.get())) return {};
  }
}

// "Holds a string" of a field every document holds as one asks nothing:
// the rest of the filter matches the same documents.
Result<const FilterBounds*> StoreReader::WithoutVacuousTexts(const CollectionInfo& coll, const FilterBounds* bounds,
                                                             FilterBounds& reduced) {
  if (!bounds || !bounds->exact || bounds->texts.empty()) return bounds;
  auto total = Count(coll);
  if (!total) return std::unexpected(total.error());
  for (const std::string& path : bounds->texts) {
    if (path.find('.') != std::string::npos) return bounds;
    auto texts = TextCount(coll, path);
    if (!texts) return std::unexpected(texts.error());
    if (*texts != *total) return bounds;
  }
  reduced = *bounds;
  reduced.texts.clear();
  std::erase_if(reduced.paths, [](const PathBounds& p) { return !p.eq && !p.in && !p.lower && !p.upper; });
  return &reduced;
}

Result<int64_t> StoreReader::CountMatches(const CollectionInfo& coll, const Matcher* filter, int64_t skip,
                                          int64_t limit) {
  int64_t n = 0;
  FilterBounds reduced;
  auto bounds = WithoutVacuousTexts(coll, filter ? &filter->Bounds() : nullptr, reduced);
  if (!bounds) return std::unexpected(bounds.error());
  std::optional<int64_t> known;
  if (!*bounds || ((*bounds)->exact && (*bounds)->texts.empty() && (*bounds)->paths.empty())) {
    auto total = Count(coll);
    if (!total) return std::unexpected(total.error());
    known = *total;
  } else {
    auto exact = QueryPlanner(*this, coll).ExactCount(**bounds);
    if (!exact) return std::unexpected(exact.error());
    known = *exact;
  }
  if (known) {
    n = std::max<int64_t>(0, *known - skip);
    return limit > 0 ? std::min(n, limit) : n;
  }
  auto stream = Query(coll, QuerySpec{filter, nullptr, skip, limit});
  if (!stream) return std::unexpected(stream.error());
  for (;;) {
    auto m = (*stream)->Next();
    if (!m) return std::unexpected(m.error());
    if (!*m) return n;
    ++n;
  }
}

Result<std::optional<std::vector<int64_t>>> StoreReader::IndexCandidates(const CollectionInfo& coll,
                                                                         const Matcher* filter) {
  if (!filter) return std::optional<std::vector<int64_t>>();
  return QueryPlanner(*this, coll).NarrowedRids(filter->Bounds());
}

Result<std::unique_ptr<DocStream>> StoreReader::ScanAfter(const CollectionInfo& coll, const Matcher* filter,
                                                          int64_t after_rid) {
  return std::unique_ptr<DocStream>(
      std::make_unique<ScanStream>(db_, coll.id, filter, false, &tally_, after_rid));
}

Result<std::optional<Doc>> StoreReader::ReadDocument(int64_t rid) { return Fetcher(db_, &tally_).Get(rid); }

Result<std::optional<int64_t>> StoreReader::TextCount(const CollectionInfo& coll, const std::string& field) {
  auto& st = Prepare("SELECT n FROM text_counts WHERE coll_id = ? AND field = ?");
  st.Bind(1, coll.id).Bind(2, field);
  int rc = st.Step();
  if (rc == SQLITE_ROW) return std::optional<int64_t>(st.Int(0));
  if (rc != SQLITE_DONE) return SqlFailure(db_, "count");
  return std::optional<int64_t>();
}

Result<int64_t> StoreReader::Count(const CollectionInfo& coll) {
  auto& st = Prepare("SELECT n FROM counts WHERE coll_id = ?");
  st.Bind(1, coll.id);
  int rc = st.Step();
  if (rc == SQLITE_ROW) return st.Int(0);
  if (rc != SQLITE_DONE) return SqlFailure(db_, "count");
  return 0;
}

Result<int64_t> StoreReader::DataSize(const CollectionInfo& coll) {
  auto& st = Prepare("SELECT COALESCE(SUM(length(doc)), 0) FROM documents WHERE coll_id = ?");
  st.Bind(1, coll.id);
  if (st.Step() != SQLITE_ROW) return SqlFailure(db_, "size");
  return st.Int(0);
}

namespace {

// Parses {key: {...}, unique: bool} of a stored index document.
IndexInfo IndexFromSpec(int64_t id, const bson_t* spec, bool multikey) {
  IndexInfo info;
  info.id = id;
  info.multikey = multikey;
  info.spec = std::shared_ptr<const tv::bson::Document>(bson_copy(spec), [](const bson_t* b) { bson_destroy(const_cast<bson_t*>(b)); });
  bson_iter_t it;
  if (bson_iter_init_find(&it, spec, "name") && BSON_ITER_HOLDS_UTF8(&it)) info.name = bson_iter_utf8(&it, nullptr);
  if (bson_iter_init_find(&it, spec, "unique")) info.unique = bson_iter_as_bool(&it);
  if (bson_iter_init_find(&it, spec, "key") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_t key;
    bson_iter_recurse(&it, &key);
    while (bson_iter_next(&key)) {
      double dir = BSON_ITER_HOLDS_NUMBER(&key) ? bson_iter_as_double(&key) : 1;
      info.fields.push_back({bson_iter_key(&key), dir < 0});
    }
  }
  return info;
}

}  // namespace

IndexInfo IndexInfoFromSpec(int64_t id, const bson_t* spec, bool multikey) { return IndexFromSpec(id, spec, multikey); }

Result<Catalog> ReadCatalog(sqlite3* db) {
  Catalog out;
  Statement colls(db, "SELECT id, db, name FROM collections", false);
  int rc;
  while ((rc = colls.Step()) == SQLITE_ROW) {
    CollectionInfo info;
    info.id = colls.Int(0);
    info.db = colls.Text(1);
    info.name = colls.Text(2);
    out.collections[{info.db, info.name}] = std::move(info);
  }
  if (rc != SQLITE_DONE) return SqlFailure(db, "catalog");
  std::map<int64_t, CollectionInfo*> by_id;
  for (auto& [key, info] : out.collections) by_id[info.id] = &info;
  Statement idx(db, "SELECT id, coll_id, spec, multikey FROM indexes ORDER BY id", false);
  while ((rc = idx.Step()) == SQLITE_ROW) {
    auto it = by_id.find(idx.Int(1));
    if (it == by_id.end()) continue;
    Doc spec = idx.Blob(2);
    it->second->indexes.push_back(IndexFromSpec(idx.Int(0), spec.get(), idx.Int(3) != 0));
  }
  if (rc != SQLITE_DONE) return SqlFailure(db, "catalog");
  Statement views(db, "SELECT db, name, view_on, pipeline FROM views", false);
  while ((rc = views.Step()) == SQLITE_ROW) {
    ViewInfo v;
    v.db = views.Text(0);
    v.name = views.Text(1);
    v.view_on = views.Text(2);
    Doc pipeline = views.Blob(3);
    v.pipeline = std::shared_ptr<const tv::bson::Document>(pipeline.release(), [](const bson_t* b) { bson_destroy(const_cast<bson_t*>(b)); });
    out.views[{v.db, v.name}] = std::move(v);
  }
  if (rc != SQLITE_DONE) return SqlFailure(db, "catalog");
  return out;
}

}  // namespace docstore::storage
