#include "docstore/server/command_args.h"
#include "docstore/server/command_reply.h"
#include "docstore/server/commands.h"
#include "docstore/server/document_query.h"
#include "docstore/storage/error_codes.h"

#include <set>

namespace docstore::server {
namespace {

using codes::Failure;

constexpr int64_t kDefaultFirstBatch = 101;

Doc EmptyDoc() { return NewDoc(); }

// Only the simple binary collation is available; anything else would
// silently compare strings differently from what the client asked for.
Result<void> CheckCollation(const bson_t* cmd, const std::string& command) {
  DOCSTORE_TRY(collation, DocField(cmd, command, "collation"));
  if (!collation || bson_empty(collation->get())) return {};
  bson_iter_t it;
  if (bson_iter_init_find(&it, collation->get(), "locale") && BSON_ITER_HOLDS_UTF8(&it) &&
      std::string(bson_iter_utf8(&it, nullptr)) == "simple") {
    return {};
  }
  return Failure(codes::kBadValue, "collation is not supported; only the simple collation is available");
}

Result<Matcher> CompileFilter(const std::optional<Doc>& filter) {
  if (filter) return Matcher::Compile(filter->get());
  Doc empty = EmptyDoc();
  return Matcher::Compile(empty.get());
}

}  // namespace

Result<Doc> RunFind(storage::DocumentStore& store, CursorRegistry& cursors, const CommandRequest& req) {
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
  DOCSTORE_TRY(tailable, BoolField(cmd, "tailable", false));
  if (tailable) {
    return Failure(codes::kBadValue, "tailable cursor requested on non capped collection");
  }
  int64_t skip_n = skip.value_or(0), limit_n = limit.value_or(0), batch_n = batch_size.value_or(kDefaultFirstBatch);
  if (skip_n < 0) return Failure(codes::kBadValue, "Skip value must be non-negative, but received: " + std::to_string(skip_n));
  if (batch_n < 0) {
    return Failure(codes::kBadValue, "BatchSize value must be non-negative, but received: " + std::to_string(batch_n));
  }
  if (limit_n < 0) {
    // A negative limit asks for one batch of at most |limit| documents.
    limit_n = -limit_n;
    single_batch = true;
  }
  if (limit_n > 0 && batch_n > limit_n) batch_n = limit_n;

  DOCSTORE_TRY(matcher, CompileFilter(filter));
  std::optional<SortSpec> sort_spec;
  if (sort) {
    DOCSTORE_TRY(compiled, SortSpec::Compile(sort->get()));
    sort_spec = std::move(compiled);
  }
  std::optional<Projection> proj;
  if (projection && !bson_empty(projection->get())) {
    DOCSTORE_TRY(compiled, Projection::Compile(projection->get()));
    proj = std::move(compiled);
  }
  std::string ns = req.db + "." + coll_name;
  std::deque<Doc> results;
  QueryOptions options{&matcher, sort_spec ? &*sort_spec : nullptr, skip_n, limit_n,
                       filter ? filter->get() : nullptr};
  DOCSTORE_TRY(view_docs, ViewContents(store, req.db, coll_name));
  std::vector<Doc> found;
  if (view_docs) {
    found = MatchInMemory(std::move(*view_docs), options);
  } else if (const storage::CollectionInfo* coll = store.FindCollection(req.db, coll_name)) {
    DOCSTORE_TRY(matches, CollectMatches(store, *coll, options));
    for (auto& m : matches) found.push_back(std::move(m.doc));
  }
  for (auto& d : found) {
    if (!proj) {
      results.push_back(std::move(d));
      continue;
    }
    DOCSTORE_TRY(shown, proj->ApplyChecked(d.get()));
    results.push_back(std::move(shown));
  }
  CursorBatch batch = cursors.Open(ns, std::move(results), batch_n, single_batch);
  return CursorReply(batch.docs, batch.cursor_id, ns, true);
}

Result<Doc> RunGetMore(CursorRegistry& cursors, const CommandRequest& req) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, req.cmd, "getMore") ||
      !(BSON_ITER_HOLDS_INT64(&it) || BSON_ITER_HOLDS_INT32(&it))) {
    return Failure(codes::kTypeMismatch, "BSON field 'getMore.getMore' is the wrong type, expected type 'long'");
  }
  int64_t id = bson_iter_as_int64(&it);
  DOCSTORE_TRY(coll, StringField(req.cmd, "getMore", "collection"));
  if (!coll) return Failure(codes::kFailedToParse, "BSON field 'getMore.collection' is missing but a required field");
  DOCSTORE_TRY(batch_size, IntField(req.cmd, "getMore", "batchSize"));
  std::string ns = req.db + "." + *coll;
  DOCSTORE_TRY(batch, cursors.Next(id, ns, batch_size.value_or(0)));
  return CursorReply(batch.docs, batch.cursor_id, ns, false);
}

Result<Doc> RunKillCursors(CursorRegistry& cursors, const CommandRequest& req) {
  DOCSTORE_TRY(ids, ArrayField(req.cmd, "killCursors", "cursors"));
  if (!ids) return Failure(codes::kFailedToParse, "BSON field 'killCursors.cursors' is missing but a required field");
  std::vector<int64_t> killed, not_found;
  bson_iter_t it;
  bson_iter_init(&it, ids->get());
  while (bson_iter_next(&it)) {
    int64_t id = bson_iter_as_int64(&it);
    (cursors.Kill(id) ? killed : not_found).push_back(id);
  }
  Doc reply = NewDoc();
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
  append_ids("cursorsAlive", {});
  append_ids("cursorsUnknown", {});
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunCount(storage::DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(coll_name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, coll_name));
  DOCSTORE_TRY(query, DocField(req.cmd, req.name, "query"));
  DOCSTORE_TRY(skip, IntField(req.cmd, req.name, "skip"));
  DOCSTORE_TRY(limit, IntField(req.cmd, req.name, "limit"));
  DOCSTORE_CHECK(CheckCollation(req.cmd, req.name));
  int64_t skip_n = skip.value_or(0), limit_n = limit.value_or(0);
  if (skip_n < 0) return Failure(codes::kBadValue, "skip value is negative in count query");
  if (limit_n < 0) limit_n = -limit_n;
  int64_t n = 0;
  DOCSTORE_TRY(view_docs, ViewContents(store, req.db, coll_name));
  if (view_docs) {
    DOCSTORE_TRY(matcher, CompileFilter(query));
    n = static_cast<int64_t>(MatchInMemory(std::move(*view_docs), {&matcher, nullptr, skip_n, limit_n}).size());
  } else if (const storage::CollectionInfo* coll = store.FindCollection(req.db, coll_name)) {
    bool match_all = !query || bson_empty(query->get());
    if (match_all && skip_n == 0 && limit_n == 0) {
      DOCSTORE_TRY(total, store.Count(*coll));
      n = total;
    } else {
      DOCSTORE_TRY(matcher, CompileFilter(query));
      int64_t seen = 0;
      DOCSTORE_CHECK(store.Scan(
          *coll, &matcher,
          [&](int64_t, const bson_t*) {
            ++seen;
            if (seen > skip_n) ++n;
            return limit_n == 0 || n < limit_n;
          },
          query ? query->get() : nullptr));
    }
  } else if (query && !bson_empty(query->get())) {
    DOCSTORE_CHECK(CompileFilter(query));  // a bad filter fails even on a missing collection
  }
  Doc reply = NewDoc();
  bson_append_int32(reply.get(), "n", 1, static_cast<int32_t>(n));
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunDistinct(storage::DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(coll_name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, coll_name));
  DOCSTORE_TRY(key, StringField(req.cmd, req.name, "key"));
  if (!key) return Failure(codes::kFailedToParse, "BSON field 'distinct.key' is missing but a required field");
  DOCSTORE_TRY(query, DocField(req.cmd, req.name, "query"));
  DOCSTORE_CHECK(CheckCollation(req.cmd, req.name));
  DOCSTORE_TRY(matcher, CompileFilter(query));
  Doc reply = NewDoc();
  bson_t values;
  bson_append_array_begin(reply.get(), "values", 6, &values);
  std::set<std::string> seen;
  uint32_t count = 0;
  auto add = [&](const bson_value_t& v) {
    std::string k;
    AppendKeyString(k, v, false);
    if (!seen.insert(k).second) return;
    std::string idx = std::to_string(count++);
    bson_append_value(&values, idx.c_str(), -1, &v);
  };
  auto visit = [&](int64_t, const bson_t* doc) {
    for (const bson_value_t& v : ValuesAtPath(doc, *key)) {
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
    for (auto& d : MatchInMemory(std::move(*view_docs), {&matcher, nullptr, 0, 0})) visit(0, d.get());
  } else if (const storage::CollectionInfo* coll = store.FindCollection(req.db, coll_name)) {
    DOCSTORE_CHECK(store.Scan(*coll, &matcher, visit, query ? query->get() : nullptr));
  }
  bson_append_array_end(reply.get(), &values);
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunAggregate(storage::DocumentStore& store, CursorRegistry& cursors, const CommandRequest& req) {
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
  if (!cursor_opts) {
    return Failure(codes::kFailedToParse,
                   "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  DOCSTORE_CHECK(CheckCollation(req.cmd, req.name));
  DOCSTORE_TRY(batch_size, IntField(cursor_opts->get(), "aggregate.cursor", "batchSize"));
  DOCSTORE_TRY(compiled, Pipeline::Compile(pipeline->get()));
  std::vector<Doc> input;
  DOCSTORE_TRY(view_docs, ViewContents(store, req.db, coll_name));
  if (view_docs) {
    input = std::move(*view_docs);
  } else if (const storage::CollectionInfo* coll = store.FindCollection(req.db, coll_name)) {
    DOCSTORE_CHECK(store.Scan(*coll, compiled.LeadingMatch(), [&](int64_t, const bson_t* doc) {
      input.push_back(CopyDoc(doc));
      return true;
    }));
  }
  DOCSTORE_TRY(output, compiled.Run(std::move(input)));
  std::string ns = req.db + "." + coll_name;
  std::deque<Doc> results(std::make_move_iterator(output.begin()), std::make_move_iterator(output.end()));
  CursorBatch batch = cursors.Open(ns, std::move(results), batch_size.value_or(kDefaultFirstBatch), false);
  return CursorReply(batch.docs, batch.cursor_id, ns, true);
}

}  // namespace docstore::server
