/*
 * Answers the read commands: find, getMore, killCursors, count, distinct and aggregate. The four
 * that read documents parse their arguments first, then compute the contents in memory if the name
 * is a view, or else read the collection through the snapshot. find and aggregate finish in
 * OpenCursor, which gives the cursor registry either a list of finished documents or a
 * StreamSource that goes on reading. In the second case the snapshot moves into the source, so a
 * handler must be done with it by then.
 */
#include "docstore/server/command_args.h"
#include "docstore/server/command_reply.h"
#include "docstore/server/commands.h"
#include "docstore/server/document_query.h"
#include "docstore/storage/error_codes.h"

#include <cstring>
#include <limits>
#include <set>

namespace docstore::server {
namespace {

using codes::Failure;

// Used when the client names no batchSize; an explicit 0 is kept as 0.
constexpr int64_t kDefaultFirstBatch = 101;

Doc EmptyDoc() { return NewDoc(); }

// |limit| of a negative limit; the most negative one has no positive twin.
int64_t Magnitude(int64_t n) { return n == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -n; }

// Only the simple binary collation is available; anything else would
// silently compare strings differently from what the client asked for.
Result<void> CheckCollation(const bson_t* cmd, const std::string& command) {
  DOCSTORE_TRY(collation, DocField(cmd, command, "collation"));
  // A missing or empty collation passes, as does one whose locale is the string "simple".
  if (!collation || bson_empty(collation->get())) return {};
  bson_iter_t it;
  if (bson_iter_init_find(&it, collation->get(), "locale") && BSON_ITER_HOLDS_UTF8(&it) &&
      std::string(bson_iter_utf8(&it, nullptr)) == "simple") {
    return {};
  }
  return Failure(codes::kBadValue, "collation is not supported; only the simple collation is available");
}

// An absent filter is compiled as an empty document, which matches everything, so callers have a
// matcher in either case.
Result<Matcher> CompileFilter(const std::optional<Doc>& filter) {
  if (filter) return Matcher::Compile(filter->get());
  Doc empty = EmptyDoc();
  return Matcher::Compile(empty.get());
}


// hint {$natural: 1 | -1} asks for a collection scan; other hints are
// advice this server does without.
Result<int> NaturalHint(const bson_t* cmd) {
  bson_iter_t it, inner;
  if (!bson_iter_init_find(&it, cmd, "hint") || !BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &inner) ||
      !bson_iter_find(&inner, "$natural")) {
    return 0;
  }
  if (!BSON_ITER_HOLDS_NUMBER(&inner)) return Failure(codes::kBadValue, "$natural hint must be 1 or -1");
  // Just the sign counts: 5 gives 1 and -0.5 gives -1. The 0 returned above is kept for "no such
  // hint".
  return bson_iter_as_double(&inner) < 0 ? -1 : 1;
}

// A cursor reading its results from the snapshot it was opened on; the
// compiled query lives here beside the stream that points into it.
class StreamSource : public CursorSource {
 public:
  // Members are destroyed in reverse order of declaration, so the stream goes before the compiled
  // query it points into, and both go before the snapshot. Moving this field below the others
  // would break that.
  Snapshot snapshot;  // first: ends last
  std::optional<Matcher> matcher;
  std::optional<SortSpec> sort;
  std::optional<Projection> projection;
  std::optional<Pipeline> pipeline;  // an aggregation's stages the stream runs
  std::unique_ptr<storage::DocStream> stream;

  bool Pinned() const override { return true; }

  // Fills a batch until it reaches the count, the byte bound or the end of the stream. A
  // batch_size of 0 or less sets no count limit here.
  Result<std::vector<Doc>> Take(int64_t batch_size, size_t max_bytes, bool* exhausted) override {
    std::vector<Doc> batch;
    size_t bytes = 0;
    while (batch_size <= 0 || static_cast<int64_t>(batch.size()) < batch_size) {
      if (!lookahead_) {
        DOCSTORE_CHECK(Pull());
        if (!lookahead_) break;
      }
      size_t len = lookahead_->get()->len;
      // The first document is taken whatever its size, so one larger than max_bytes cannot stall
      // the cursor. With max_bytes 100 and sizes 60, 30 and 20, the first two make 90; the third
      // would make 110, so it stays in lookahead_ for the next batch.
      if (!batch.empty() && bytes + len > max_bytes) break;
      bytes += len;
      batch.push_back(std::move(*lookahead_));
      // Moving the document out leaves the optional engaged, so without the reset the next round
      // would take an emptied document for a fresh one.
      lookahead_.reset();
    }
    // One ahead, so that a cursor that has just run out says so now.
    if (!lookahead_) DOCSTORE_CHECK(Pull());
    *exhausted = !lookahead_;
    // A bound on the first batch's reads (a short read) is not the later batches'.
    if (snapshot) snapshot->Unbound();
    return batch;
  }

 private:
  // Reads one document into lookahead_, or sets done_ and leaves it empty at the end. Call it only
  // when lookahead_ is empty, or the waiting document is lost.
  Result<void> Pull() {
    // Take may call again after the end, once in its loop and once behind it; done_ keeps the
    // stream from being asked for more.
    if (done_) return {};
    auto m = stream->Next();
    if (!m) return std::unexpected(m.error());
    if (!*m) {
      done_ = true;
      return {};
    }
    if (projection) {
      // Projecting here, before the document is measured, makes max_bytes count the bytes that are
      // sent and not those stored.
      DOCSTORE_TRY(shown, projection->ApplyChecked((*m)->doc.get()));
      lookahead_ = std::move(shown);
    } else {
      lookahead_ = std::move((*m)->doc);
    }
    return {};
  }

  // Read and projected but not yet handed out; it is carried over from one Take to the next.
  std::optional<Doc> lookahead_;
  bool done_ = false;
};

Result<Doc> OpenCursor(CursorRegistry& cursors, const std::string& ns, std::unique_ptr<CursorSource> source,
                       int64_t batch_size, bool single_batch) {
  DOCSTORE_TRY(batch, cursors.Open(ns, std::move(source), batch_size, single_batch));
  return CursorReply(batch.docs, batch.cursor_id, ns, true);
}

// {$group: {_id: <constant>, <field>: {$sum: 1}}}, the count drivers send
// for count_documents: its _id and field name.
std::optional<std::pair<tv::bson::Value, std::string>> CountGroup(const bson_t* pipeline, size_t index) {
  // index is the stage that follows those storage answers. A stage {$group: {_id: 1, n: {$sum:
  // 1}}} there gives the pair (1, "n"); for other shapes nullopt sends RunAggregate down its
  // general path.
  bson_iter_t it;
  if (!bson_iter_init(&it, pipeline)) return std::nullopt;
  // Also ends here when storage answers the whole pipeline and no stage is left at index.
  for (size_t i = 0; i <= index; ++i)
    if (!bson_iter_next(&it)) return std::nullopt;
  bson_iter_t after = it;
  if (bson_iter_next(&after)) return std::nullopt;  // it must be the last stage
  bson_iter_t stage;
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &stage) || !bson_iter_next(&stage) ||
      std::strcmp(bson_iter_key(&stage), "$group") != 0 || !BSON_ITER_HOLDS_DOCUMENT(&stage)) {
    return std::nullopt;
  }
  bson_iter_t group;
  bson_iter_recurse(&stage, &group);
  std::optional<tv::bson::Value> id;
  std::string field;
  int fields = 0;
  while (bson_iter_next(&group)) {
    ++fields;
    std::string key = bson_iter_key(&group);
    if (key == "_id") {
      const bson_value_t& v = *bson_iter_value(&group);
      // A document or array may hold an expression, and a string starting with '$' is a field
      // path; those could differ from document to document. So "$city" is refused, while null, 7
      // and "all" pass. The length is tested first because an empty string has no first character
      // to look at.
      bool constant = v.value_type != BSON_TYPE_DOCUMENT && v.value_type != BSON_TYPE_ARRAY &&
                      !(v.value_type == BSON_TYPE_UTF8 && v.value.v_utf8.len > 0 && v.value.v_utf8.str[0] == '$');
      if (!constant) return std::nullopt;
      id = v;
      continue;
    }
    bson_iter_t acc;
    // The accumulator must be exactly $sum of 1, as an integer or a double. {$sum: 2}, {$sum:
    // "$qty"} or a second key beside $sum is not a plain count.
    if (!BSON_ITER_HOLDS_DOCUMENT(&group) || !bson_iter_recurse(&group, &acc) || !bson_iter_next(&acc) ||
        std::strcmp(bson_iter_key(&acc), "$sum") != 0 || !BSON_ITER_HOLDS_NUMBER(&acc) ||
        bson_iter_as_double(&acc) != 1 || bson_iter_next(&acc)) {
      return std::nullopt;
    }
    field = key;
  }
  // field holds just the last accumulator's name, so the number of keys is what rules out a group
  // with two accumulators: _id, n and m make 3.
  if (!id || field.empty() || fields != 2) return std::nullopt;
  return std::make_pair(*id, field);
}

}  // namespace

Result<Doc> RunFind(Snapshot& snapshot, CursorRegistry& cursors, const CommandRequest& req) {
  const bson_t* cmd = req.cmd;
  DOCSTORE_TRY(coll_name, CollectionArg(cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, coll_name));
  DOCSTORE_TRY(filter, DocField(cmd, req.name, "filter"));
  DOCSTORE_TRY(sort, DocField(cmd, req.name, "sort"));
  DOCSTORE_TRY(projection, DocField(cmd, req.name, "projection"));
  DOCSTORE_TRY(skip, IntField(cmd, req.name, "skip"));
  DOCSTORE_TRY(limit, IntField(cmd, req.name, "limit"));
  DOCSTORE_TRY(batch_size, IntField(cmd, req.name, "batchSize"));
  DOCSTORE_TRY(single_batch, BoolField(cmd, "singleBatch", false));
  DOCSTORE_CHECK(CheckCollation(cmd, req.name));
  DOCSTORE_TRY(natural, NaturalHint(cmd));
  DOCSTORE_TRY(tailable, BoolField(cmd, "tailable", false));
  if (tailable) {
    return Failure(codes::kBadValue, "tailable cursor requested on non capped collection");
  }
  // value_or tells a missing batchSize, which becomes 101, from an explicit 0, which opens the
  // cursor without reading.
  int64_t skip_n = skip.value_or(0), limit_n = limit.value_or(0), batch_n = batch_size.value_or(kDefaultFirstBatch);
  if (skip_n < 0) return Failure(codes::kBadValue, "Skip value must be non-negative, but received: " + std::to_string(skip_n));
  if (batch_n < 0) {
    return Failure(codes::kBadValue, "BatchSize value must be non-negative, but received: " + std::to_string(batch_n));
  }
  if (limit_n < 0) {
    // A negative limit asks for one batch of at most |limit| documents.
    limit_n = Magnitude(limit_n);
    single_batch = true;
  }
  // A limit of 5 brings the default batch of 101 down to 5. A limit of 0 means none and leaves the
  // batch size alone.
  if (limit_n > 0 && batch_n > limit_n) batch_n = limit_n;

  // Created before compiling so that the matcher and sort are built at their final place on the
  // heap.
  auto source = std::make_unique<StreamSource>();
  DOCSTORE_TRY(matcher, CompileFilter(filter));
  source->matcher = std::move(matcher);
  if (sort) {
    DOCSTORE_TRY(compiled, SortSpec::Compile(sort->get()));
    source->sort = std::move(compiled);
  }
  if (projection && !bson_empty(projection->get())) {
    DOCSTORE_TRY(compiled, Projection::Compile(projection->get()));
    source->projection = std::move(compiled);
  }
  std::string ns = req.db + "." + coll_name;
  // These pointers lead into *source. Moving the unique_ptr later does not move the object, so
  // they stay valid for as long as the cursor keeps it; the matcher and sort must not be
  // reassigned from here on.
  QueryOptions options{&*source->matcher, source->sort ? &*source->sort : nullptr, skip_n, limit_n};
  DOCSTORE_TRY(view_docs, ViewContents(*snapshot, req.db, coll_name));
  if (view_docs) {
    // Filter, sort, skip and limit come before the projection, so they can use fields that the
    // projection leaves out.
    DOCSTORE_TRY(found, MatchInMemory(std::move(*view_docs), options));
    std::deque<Doc> results;
    for (auto& d : found) {
      if (!source->projection) {
        results.push_back(std::move(d));
        continue;
      }
      DOCSTORE_TRY(shown, source->projection->ApplyChecked(d.get()));
      results.push_back(std::move(shown));
    }
    return OpenCursor(cursors, ns, DocsSource(std::move(results)), batch_n, single_batch);
  }
  const storage::CollectionInfo* coll = snapshot->FindCollection(req.db, coll_name);
  // A collection that does not exist gives an empty cursor, not an error.
  if (!coll) return OpenCursor(cursors, ns, DocsSource({}), batch_n, single_batch);
  DOCSTORE_TRY(stream, snapshot->Query(*coll, {options.matcher, options.sort, skip_n, limit_n, natural}));
  source->stream = std::move(stream);
  // Nothing is read now: the bound of a short read has nothing to bound.
  if (batch_n == 0) snapshot->Unbound();
  // This empties the caller's snapshot, which is why Unbound is called before it. The stream needs
  // the snapshot for later batches, long after this function has returned.
  source->snapshot = std::move(snapshot);
  return OpenCursor(cursors, ns, std::move(source), batch_n, single_batch);
}

// Kept apart from RunGetMore because the cursor id has to be known before there is a lease to pass
// to it.
Result<GetMoreArgs> ParseGetMore(const CommandRequest& req) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, req.cmd, "getMore") ||
      !(BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_INT32(&it))) {
    return Failure(codes::kTypeMismatch, "BSON field 'getMore.getMore' is the wrong type, expected type 'long'");
  }
  GetMoreArgs args;
  args.id = bson_iter_as_int64(&it);
  DOCSTORE_TRY(coll, StringField(req.cmd, "getMore", "collection"));
  if (!coll) return Failure(codes::kFailedToParse, "BSON field 'getMore.collection' is missing but a required field");
  DOCSTORE_TRY(batch_size, IntField(req.cmd, "getMore", "batchSize"));
  args.ns = req.db + "." + *coll;
  // A missing size becomes 0, which StreamSource::Take reads as no count limit.
  args.batch_size = batch_size.value_or(0);
  return args;
}

Result<Doc> RunGetMore(CursorRegistry& cursors, CursorRegistry::Lease lease, const GetMoreArgs& args) {
  DOCSTORE_TRY(batch, cursors.Next(std::move(lease), args.batch_size));
  return CursorReply(batch.docs, batch.cursor_id, args.ns, false);
}
Result<Doc> RunKillCursors(CursorRegistry& cursors, const CommandRequest& req) {
  DOCSTORE_TRY(ids, ArrayField(req.cmd, "killCursors", "cursors"));
  if (!ids) return Failure(codes::kFailedToParse, "BSON field 'killCursors.cursors' is missing but a required field");
  std::vector<int64_t> killed, not_found;
  bson_iter_t it;
  bson_iter_init(&it, ids->get());
  while (bson_iter_next(&it)) {
    // An id that Kill does not find is listed in the reply and does not fail the command, so the
    // remaining ids are still handled.
    int64_t id = bson_iter_as_int64(&it);
    (cursors.Kill(id) ? killed : not_found).push_back(id);
  }
  Doc reply = NewDoc();
  // BSON arrays are documents keyed "0", "1" and so on. Each array has to be closed before the
  // next append to reply, since libbson keeps the parent locked while a child is open.
  auto append_ids = [&](const char* name, const std::vector<int64_t>& list) {
    bson_t arr;
    bson_append_array_begin(reply.get(), name, -1, &arr);
    for (size_t i = 0; i < list.size(); ++i) {
      std::string key = std::to_string(i);
      bson_append_int64(&arr, key.c_str(), -1, list[i]);
    }
    bson_append_array_end(reply.get(), &arr);
  };
  append_ids("cursorsKilled", killed);
  append_ids("cursorsNotFound", not_found);
  // Kill has two outcomes, so these two lists are empty in every reply.
  append_ids("cursorsAlive", {});
  append_ids("cursorsUnknown", {});
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunCount(Snapshot& snapshot, CursorRegistry&, const CommandRequest& req) {
  storage::StoreReader& store = *snapshot;
  DOCSTORE_TRY(coll_name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, coll_name));
  DOCSTORE_TRY(query, DocField(req.cmd, req.name, "query"));
  DOCSTORE_TRY(skip, IntField(req.cmd, req.name, "skip"));
  DOCSTORE_TRY(limit, IntField(req.cmd, req.name, "limit"));
  DOCSTORE_CHECK(CheckCollation(req.cmd, req.name));
  DOCSTORE_TRY(natural, NaturalHint(req.cmd));
  int64_t skip_n = skip.value_or(0), limit_n = limit.value_or(0);
  if (skip_n < 0) return Failure(codes::kBadValue, "skip value is negative in count query");
  // For a count the sign of the limit has no meaning of its own: -5 counts at most 5.
  if (limit_n < 0) limit_n = Magnitude(limit_n);
  int64_t n = 0;
  DOCSTORE_TRY(matcher, CompileFilter(query));  // a bad filter fails even on a missing collection
  DOCSTORE_TRY(view_docs, ViewContents(store, req.db, coll_name));
  if (view_docs) {
    DOCSTORE_TRY(found, MatchInMemory(std::move(*view_docs), {&matcher, nullptr, skip_n, limit_n}));
    // Skip and limit are already applied: 10 matches with skip 8 and limit 5 count as 2.
    n = static_cast<int64_t>(found.size());
  } else if (const storage::CollectionInfo* coll = store.FindCollection(req.db, coll_name)) {
    // CountMatches takes no hint, so a $natural hint is honoured by walking the stream and
    // counting what it yields.
    if (natural) {
      DOCSTORE_TRY(stream, store.Query(*coll, {&matcher, nullptr, skip_n, limit_n, natural}));
      for (;;) {
        DOCSTORE_TRY(m, stream->Next());
        if (!m) break;
        ++n;
      }
    } else {
      DOCSTORE_TRY(counted, store.CountMatches(*coll, &matcher, skip_n, limit_n));
      n = counted;
    }
  }
  Doc reply = NewDoc();
  bson_append_int32(reply.get(), "n", 1, static_cast<int32_t>(n));
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunDistinct(Snapshot& snapshot, CursorRegistry&, const CommandRequest& req) {
  storage::StoreReader& store = *snapshot;
  DOCSTORE_TRY(coll_name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, coll_name));
  DOCSTORE_TRY(key, StringField(req.cmd, req.name, "key"));
  if (!key) return Failure(codes::kFailedToParse, "BSON field 'distinct.key' is missing but a required field");
  DOCSTORE_TRY(query, DocField(req.cmd, req.name, "query"));
  DOCSTORE_CHECK(CheckCollation(req.cmd, req.name));
  DOCSTORE_TRY(matcher, CompileFilter(query));
  Doc reply = NewDoc();
  bson_t values;
  // The array stays open while documents are visited; nothing else may be appended to reply until
  // it is closed below.
  bson_append_array_begin(reply.get(), "values", 6, &values);
  std::set<std::string> seen;
  uint32_t count = 0;
  // Values are the same when their key strings are equal. The first one met goes into the reply
  // and later ones are dropped, so the reply keeps the order of discovery.
  auto add = [&](const bson_value_t& v) {
    std::string k;
    AppendKeyString(k, v, false);
    if (!seen.insert(k).second) return;
    std::string idx = std::to_string(count++);
    bson_append_value(&values, idx.c_str(), -1, &v);
  };
  auto visit = [&](int64_t, const bson_t* doc) {
    for (const bson_value_t& v : ValuesAtPath(doc, *key)) {
      // Arrays are opened one level deep: [1, 2, [3]] adds 1, 2 and the array [3], and an empty
      // array adds nothing.
      if (v.value_type != BSON_TYPE_ARRAY) {
        add(v);
        continue;
      }
      bson_t arr;
      bson_iter_t it;
      if (bson_init_static(&arr, v.value.v_doc.data, v.value.v_doc.data_len) && bson_iter_init(&it, &arr)) {
        while (bson_iter_next(&it)) add(*bson_iter_value(&it));
      }
    }
    return true;
  };
  DOCSTORE_TRY(view_docs, ViewContents(store, req.db, coll_name));
  if (view_docs) {
    DOCSTORE_TRY(found, MatchInMemory(std::move(*view_docs), {&matcher, nullptr, 0, 0}));
    // visit ignores its first argument, so 0 stands in for the record id that documents of a view
    // do not have.
    for (auto& d : found) visit(0, d.get());
  } else if (const storage::CollectionInfo* coll = store.FindCollection(req.db, coll_name)) {
    DOCSTORE_CHECK(store.Scan(*coll, &matcher, visit));
  }
  bson_append_array_end(reply.get(), &values);
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunAggregate(Snapshot& snapshot, CursorRegistry& cursors, const CommandRequest& req) {
  storage::StoreReader& store = *snapshot;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, req.cmd, "aggregate") || !BSON_ITER_HOLDS_UTF8(&it)) {
    return Failure(codes::kInvalidNamespace, "{aggregate: 1} is not supported; a collection is required");
  }
  std::string coll_name = bson_iter_utf8(&it, nullptr);
  DOCSTORE_CHECK(CheckNames(req.db, coll_name));
  DOCSTORE_TRY(pipeline, ArrayField(req.cmd, req.name, "pipeline"));
  if (!pipeline) return Failure(codes::kFailedToParse, "BSON field 'aggregate.pipeline' is missing but a required field");
  DOCSTORE_TRY(explain, BoolField(req.cmd, "explain", false));
  if (explain) {
    return Failure(codes::kBadValue, "explain is not supported");
  }
  DOCSTORE_TRY(cursor_opts, DocField(req.cmd, req.name, "cursor"));
  // The option must be present but may be empty: {} gives the default first batch.
  if (!cursor_opts) {
    return Failure(codes::kFailedToParse,
                   "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  DOCSTORE_CHECK(CheckCollation(req.cmd, req.name));
  DOCSTORE_TRY(natural, NaturalHint(req.cmd));
  DOCSTORE_TRY(batch_size, IntField(cursor_opts->get(), "aggregate.cursor", "batchSize"));
  int64_t batch_n = batch_size.value_or(kDefaultFirstBatch);
  std::string ns = req.db + "." + coll_name;
  auto source = std::make_unique<StreamSource>();
  // Compiled before the name is looked up, so a bad pipeline fails even where there is no
  // collection.
  DOCSTORE_TRY(compiled, Pipeline::Compile(pipeline->get()));
  DOCSTORE_TRY(view_docs, ViewContents(store, req.db, coll_name));
  if (view_docs) {
    DOCSTORE_TRY(output, compiled.Run(std::move(*view_docs)));
    return OpenCursor(cursors, ns, DocsSource({std::make_move_iterator(output.begin()), std::make_move_iterator(output.end())}),
                      batch_n, false);
  }
  const storage::CollectionInfo* coll = store.FindCollection(req.db, coll_name);
  // The leading stages that storage can answer itself; prefix.stages is their number and so also
  // the index of the first stage left to run here.
  PipelinePrefix prefix = compiled.StoragePrefix();
  storage::QuerySpec spec{prefix.match, prefix.sort, prefix.skip, prefix.limit, natural};
  if (!coll) {
    // The stages still run, over no input, so the reply is whatever they make of nothing.
    DOCSTORE_TRY(output, compiled.Run({}));
    return OpenCursor(cursors, ns, DocsSource({std::make_move_iterator(output.begin()), std::make_move_iterator(output.end())}),
                      batch_n, false);
  }
  // count_documents: counted where an index or the collection's count can.
  if (auto group = CountGroup(pipeline->get(), prefix.stages); group && !natural &&
      !prefix.sort && prefix.stages + 1 == compiled.StageCount()) {
    // The group is the one stage after the prefix, so its count is the number of documents the
    // prefix lets through. For a $match answered by storage and then the group, prefix.stages is 1
    // and StageCount is 2.
    DOCSTORE_TRY(n, store.CountMatches(*coll, prefix.match, prefix.skip, prefix.limit));
    std::deque<Doc> docs;
    // $group makes no group from no input, so a count of 0 gives an empty result and not a
    // document holding 0.
    if (n > 0) {
      Doc d = NewDoc();
      bson_append_value(d.get(), "_id", 3, &group->first);
      // The count is a 32-bit integer up to 2147483647 and a 64-bit one beyond.
      if (n <= INT32_MAX) bson_append_int32(d.get(), group->second.c_str(), -1, static_cast<int32_t>(n));
      else bson_append_int64(d.get(), group->second.c_str(), -1, n);
      docs.push_back(std::move(d));
    }
    return OpenCursor(cursors, ns, DocsSource(std::move(docs)), batch_n, false);
  }
  DOCSTORE_TRY(stream, store.Query(*coll, spec));
  if (prefix.stages == compiled.StageCount()) {
    // Nothing after the part storage answers: the cursor streams it.
    source->pipeline = compiled;
    source->stream = std::move(stream);
    // store refers to what the snapshot holds, so it must not be used once the cursor has taken
    // over.
    source->snapshot = std::move(snapshot);
    return OpenCursor(cursors, ns, std::move(source), batch_n, false);
  }
  // Adapts the stream for RunFromStream: an empty Doc marks the end, and a read error is passed on
  // as it is.
  auto next = [&stream]() -> Result<Doc> {
    DOCSTORE_TRY(m, stream->Next());
    if (!m) return Doc();
    return std::move(m->doc);
  };
  // Starting at prefix.stages keeps stages from being applied twice; a $skip of 5 already done by
  // storage would otherwise drop 10. The stream is read out here, while the caller still holds the
  // snapshot, so the cursor gets finished documents and needs no snapshot.
  DOCSTORE_TRY(output, compiled.RunFromStream(prefix.stages, next));
  return OpenCursor(cursors, ns, DocsSource({std::make_move_iterator(output.begin()), std::make_move_iterator(output.end())}),
                    batch_n, false);
}

}  // namespace docstore::server
