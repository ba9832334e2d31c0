#include "docstore/server/command_args.h"
#include "docstore/server/command_reply.h"
#include "docstore/server/commands.h"
#include "docstore/server/document_query.h"
#include "docstore/server/wire_message.h"
#include "docstore/storage/error_codes.h"

#include <cstring>
#include <span>

namespace docstore::server {
namespace {

using codes::Failure;
using storage::CollectionInfo;
using storage::DocumentStore;

struct WriteError {
  size_t index;
  Error error;
};

Result<void> CheckUpdatedSize(const bson_t* doc) {
  if (doc->len <= static_cast<uint32_t>(kMaxBsonObjectSize)) return {};
  return Failure(codes::kUpdatedDocumentTooLarge, "Resulting document after update is larger than " +
                                                      std::to_string(kMaxBsonObjectSize));
}

bool SameBytes(const bson_t* a, const bson_t* b) {
  return a->len == b->len && std::memcmp(bson_get_data(a), bson_get_data(b), a->len) == 0;
}

// _id first (generated when missing), as MongoDB stores documents.
Result<Doc> PrepareForInsert(const bson_t* doc) {
  if (doc->len > static_cast<uint32_t>(kMaxBsonObjectSize)) {
    return Failure(codes::kBSONObjectTooLarge, "object to insert too large. size in bytes: " +
                                                   std::to_string(doc->len) + ", max size: " +
                                                   std::to_string(kMaxBsonObjectSize));
  }
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "_id")) {
    bson_type_t t = bson_iter_type(&it);
    if (t == BSON_TYPE_ARRAY) return Failure(codes::kBadValue, "can't use an array for _id");
    if (t == BSON_TYPE_REGEX) return Failure(codes::kBadValue, "can't use a regex for _id");
    if (t == BSON_TYPE_UNDEFINED) return Failure(codes::kBadValue, "can't use a undefined for _id");
  }
  // Drivers send _id first and once: then the document is stored as it came.
  bool id_first = false, id_again = false;
  bson_iter_t scan;
  if (bson_iter_init(&scan, doc)) {
    for (bool first = true; bson_iter_next(&scan); first = false) {
      if (std::strcmp(bson_iter_key(&scan), "_id") != 0) continue;
      if (first) id_first = true;
      else id_again = true;
    }
  }
  if (id_first && !id_again) return Doc(bson_copy(doc));
  Doc out = NewDoc();
  if (bson_iter_init_find(&it, doc, "_id")) {
    bson_append_iter(out.get(), "_id", 3, &it);
  } else {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    bson_append_oid(out.get(), "_id", 3, &oid);
  }
  bson_copy_to_excluding_noinit(doc, out.get(), "_id", nullptr);
  return out;
}

Result<const CollectionInfo*> WritableCollection(DocumentStore& store, const std::string& db, const std::string& name) {
  DOCSTORE_CHECK(CheckNames(db, name));
  return store.CreateCollection(db, name);
}

// One document write inside its own savepoint, so a failure leaves no trace.
template <class F>
Result<void> Atomically(DocumentStore& store, F&& write) {
  DOCSTORE_CHECK(store.Savepoint());
  Result<void> r = write();
  if (!r) {
    store.RollbackSavepoint();
    return r;
  }
  return store.ReleaseSavepoint();
}

void AppendWriteErrors(bson_t* reply, const std::vector<WriteError>& errors) {
  if (errors.empty()) return;
  bson_t arr;
  bson_append_array_begin(reply, "writeErrors", -1, &arr);
  for (size_t i = 0; i < errors.size(); ++i) {
    std::string key = std::to_string(i);
    bson_t e;
    bson_append_document_begin(&arr, key.c_str(), -1, &e);
    bson_append_int32(&e, "index", -1, static_cast<int32_t>(errors[i].index));
    bson_append_int32(&e, "code", -1, errors[i].error.code);
    bson_append_utf8(&e, "codeName", -1, errors[i].error.code_name.c_str(), -1);
    bson_append_utf8(&e, "errmsg", -1, errors[i].error.message.c_str(), -1);
    bson_append_document_end(&arr, &e);
  }
  bson_append_array_end(reply, &arr);
}

// The documents of an array field (documents, updates, deletes), as the
// bytes of each inside cmd.
Result<std::vector<std::span<const uint8_t>>> StatementBytes(const bson_t* cmd, const std::string& command,
                                                            const char* field) {
  bson_iter_t top, it;
  if (!bson_iter_init_find(&top, cmd, field) || !BSON_ITER_HOLDS_ARRAY(&top) || !bson_iter_recurse(&top, &it)) {
    DOCSTORE_TRY(arr, ArrayField(cmd, command, field));  // says what is wrong with it
    if (arr) return Failure(codes::kInternalError, "BSON field '" + command + "." + field + "' cannot be read");
    return Failure(codes::kFailedToParse, "BSON field '" + command + "." + field + "' is missing but a required field");
  }
  std::vector<std::span<const uint8_t>> out;
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
      return Failure(codes::kTypeMismatch, "BSON field '" + command + "." + field + "." + bson_iter_key(&it) +
                                               "' is the wrong type, expected type 'object'");
    }
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    out.emplace_back(data, len);
  }
  return out;
}

Result<std::vector<Doc>> Statements(const bson_t* cmd, const std::string& command, const char* field) {
  DOCSTORE_TRY(bytes, StatementBytes(cmd, command, field));
  std::vector<Doc> out;
  out.reserve(bytes.size());
  for (auto b : bytes) out.emplace_back(bson_new_from_data(b.data(), b.size()));
  return out;
}

Result<void> Commit(DocumentStore& store) {
  auto r = store.Commit();
  if (!r) return r;
  return {};
}

// Inserts the document an upsert builds; returns its _id in id_out.
Result<void> InsertUpserted(DocumentStore& store, const CollectionInfo& coll, const bson_t* filter,
                            const Update& update, Doc* inserted) {
  DOCSTORE_TRY(seed, UpsertSeed(filter));
  DOCSTORE_TRY(applied, update.Apply(seed.get(), true));
  DOCSTORE_TRY(ready, PrepareForInsert(applied.get()));
  DOCSTORE_CHECK(Atomically(store, [&]() -> Result<void> {
    DOCSTORE_CHECK(store.Insert(coll, ready.get()));
    return {};
  }));
  *inserted = std::move(ready);
  return {};
}

void AppendId(bson_t* out, const char* key, const bson_t* doc) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "_id")) bson_append_iter(out, key, -1, &it);
}

struct UpdateOutcome {
  int64_t matched = 0;
  int64_t modified = 0;
  Doc upserted;  // the inserted document, when an upsert inserted one
};

// label names the field in errors: "update.updates.u" or "findAndModify.update".
Result<Update> CompileUpdate(const bson_t* stmt, const std::string& label = "update.updates.u") {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, stmt, "u")) {
    return Failure(codes::kFailedToParse, "BSON field '" + label + "' is missing but a required field");
  }
  if (BSON_ITER_HOLDS_ARRAY(&it)) {
    return Failure(codes::kBadValue, "pipeline-style updates are not supported; use update operators");
  }
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
    return Failure(codes::kTypeMismatch, "BSON field '" + label + "' is the wrong type, expected type 'object'");
  }
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t u;
  bson_init_static(&u, data, len);
  return Update::Compile(&u);
}

Result<void> RefuseArrayFilters(const bson_t* stmt) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, stmt, "arrayFilters")) {
    return Failure(codes::kBadValue, "arrayFilters are not supported; update whole arrays or use $push/$pull");
  }
  return {};
}

Result<UpdateOutcome> RunOneUpdate(DocumentStore& store, const CollectionInfo& coll, const bson_t* stmt) {
  DOCSTORE_TRY(q, DocField(stmt, "update.updates", "q"));
  if (!q) return Failure(codes::kFailedToParse, "BSON field 'update.updates.q' is missing but a required field");
  DOCSTORE_TRY(multi, BoolField(stmt, "multi", false));
  DOCSTORE_TRY(upsert, BoolField(stmt, "upsert", false));
  DOCSTORE_CHECK(RefuseArrayFilters(stmt));
  DOCSTORE_TRY(matcher, Matcher::Compile(q->get()));
  DOCSTORE_TRY(update, CompileUpdate(stmt));
  if (multi && update.IsReplacement()) {
    return Failure(codes::kFailedToParse, "multi update is not supported for replacement-style update");
  }
  QueryOptions options{&matcher, nullptr, 0, multi ? 0 : 1};
  DOCSTORE_TRY(matches, CollectMatches(store, coll, options));
  UpdateOutcome out;
  for (auto& m : matches) {
    DOCSTORE_TRY(updated, update.Apply(m.doc.get(), false));
    ++out.matched;
    if (SameBytes(updated.get(), m.doc.get())) continue;
    DOCSTORE_CHECK(CheckUpdatedSize(updated.get()));
    DOCSTORE_CHECK(Atomically(store, [&] { return store.Replace(coll, m.rid, m.doc.get(), updated.get()); }));
    ++out.modified;
  }
  if (matches.empty() && upsert) {
    DOCSTORE_CHECK(InsertUpserted(store, coll, q->get(), update, &out.upserted));
  }
  return out;
}

}  // namespace

Result<Doc> RunInsert(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(coll_name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(RefuseView(store, req.db, coll_name));
  DOCSTORE_TRY(docs, StatementBytes(req.cmd, req.name, "documents"));
  DOCSTORE_TRY(ordered, BoolField(req.cmd, "ordered", true));
  DOCSTORE_CHECK(store.Begin());
  auto coll = WritableCollection(store, req.db, coll_name);
  if (!coll) {
    store.Rollback();
    return std::unexpected(coll.error());
  }
  std::vector<WriteError> errors;
  int64_t n = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    bson_t doc;
    bson_init_static(&doc, docs[i].data(), docs[i].size());
    auto ready = PrepareForInsert(&doc);
    // Insert checks keys and uniqueness before it writes, so a refused
    // document leaves no trace without a savepoint of its own; a storage
    // failure part-way fails the whole command.
    Result<void> r;
    if (!ready) {
      r = std::unexpected(ready.error());
    } else if (auto inserted = store.Insert(**coll, ready->get()); !inserted) {
      r = std::unexpected(inserted.error());
    }
    if (r) {
      ++n;
      continue;
    }
    if (r.error().code == codes::kInternalError) {
      store.Rollback();
      return std::unexpected(r.error());
    }
    errors.push_back({i, r.error()});
    if (ordered) break;
  }
  DOCSTORE_CHECK(Commit(store));
  Doc reply = NewDoc();
  bson_append_int32(reply.get(), "n", 1, static_cast<int32_t>(n));
  AppendWriteErrors(reply.get(), errors);
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunUpdate(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(coll_name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(RefuseView(store, req.db, coll_name));
  DOCSTORE_TRY(stmts, Statements(req.cmd, req.name, "updates"));
  DOCSTORE_TRY(ordered, BoolField(req.cmd, "ordered", true));
  DOCSTORE_CHECK(store.Begin());
  auto coll = WritableCollection(store, req.db, coll_name);
  if (!coll) {
    store.Rollback();
    return std::unexpected(coll.error());
  }
  std::vector<WriteError> errors;
  int64_t n = 0, modified = 0;
  Doc upserted = NewDoc();
  uint32_t upserted_count = 0;
  for (size_t i = 0; i < stmts.size(); ++i) {
    auto outcome = RunOneUpdate(store, **coll, stmts[i].get());
    if (!outcome) {
      errors.push_back({i, outcome.error()});
      if (ordered) break;
      continue;
    }
    n += outcome->matched;
    modified += outcome->modified;
    if (outcome->upserted) {
      ++n;
      std::string key = std::to_string(upserted_count++);
      bson_t entry;
      bson_append_document_begin(upserted.get(), key.c_str(), -1, &entry);
      bson_append_int32(&entry, "index", -1, static_cast<int32_t>(i));
      AppendId(&entry, "_id", outcome->upserted.get());
      bson_append_document_end(upserted.get(), &entry);
    }
  }
  DOCSTORE_CHECK(Commit(store));
  Doc reply = NewDoc();
  bson_append_int32(reply.get(), "n", 1, static_cast<int32_t>(n));
  bson_append_int32(reply.get(), "nModified", -1, static_cast<int32_t>(modified));
  if (upserted_count) bson_append_array(reply.get(), "upserted", -1, upserted.get());
  AppendWriteErrors(reply.get(), errors);
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunDelete(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(coll_name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(RefuseView(store, req.db, coll_name));
  DOCSTORE_CHECK(CheckNames(req.db, coll_name));
  DOCSTORE_TRY(stmts, Statements(req.cmd, req.name, "deletes"));
  DOCSTORE_TRY(ordered, BoolField(req.cmd, "ordered", true));
  DOCSTORE_CHECK(store.Begin());
  std::vector<WriteError> errors;
  int64_t n = 0;
  const CollectionInfo* coll = store.FindCollection(req.db, coll_name);
  for (size_t i = 0; i < stmts.size(); ++i) {
    auto one = [&]() -> Result<int64_t> {
      DOCSTORE_TRY(q, DocField(stmts[i].get(), "delete.deletes", "q"));
      if (!q) return Failure(codes::kFailedToParse, "BSON field 'delete.deletes.q' is missing but a required field");
      DOCSTORE_TRY(limit, IntField(stmts[i].get(), "delete.deletes", "limit"));
      if (!limit) return Failure(codes::kFailedToParse, "BSON field 'delete.deletes.limit' is missing but a required field");
      if (*limit != 0 && *limit != 1) return Failure(codes::kFailedToParse, "The limit field in delete objects must be 0 or 1. Got " + std::to_string(*limit));
      DOCSTORE_TRY(matcher, Matcher::Compile(q->get()));
      if (!coll) return 0;
      DOCSTORE_TRY(matches, CollectMatches(store, *coll, {&matcher, nullptr, 0, *limit}));
      for (auto& m : matches) {
        DOCSTORE_CHECK(Atomically(store, [&] { return store.Remove(*coll, m.rid, m.doc.get()); }));
      }
      return static_cast<int64_t>(matches.size());
    };
    auto removed = one();
    if (!removed) {
      errors.push_back({i, removed.error()});
      if (ordered) break;
      continue;
    }
    n += *removed;
  }
  DOCSTORE_CHECK(Commit(store));
  Doc reply = NewDoc();
  bson_append_int32(reply.get(), "n", 1, static_cast<int32_t>(n));
  AppendWriteErrors(reply.get(), errors);
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunFindAndModify(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  const bson_t* cmd = req.cmd;
  DOCSTORE_TRY(coll_name, CollectionArg(cmd, req.name));
  DOCSTORE_CHECK(RefuseView(store, req.db, coll_name));
  DOCSTORE_CHECK(CheckNames(req.db, coll_name));
  DOCSTORE_TRY(query, DocField(cmd, req.name, "query"));
  DOCSTORE_TRY(sort, DocField(cmd, req.name, "sort"));
  DOCSTORE_TRY(fields, DocField(cmd, req.name, "fields"));
  DOCSTORE_TRY(remove, BoolField(cmd, "remove", false));
  DOCSTORE_TRY(return_new, BoolField(cmd, "new", false));
  DOCSTORE_TRY(upsert, BoolField(cmd, "upsert", false));
  DOCSTORE_CHECK(RefuseArrayFilters(cmd));
  bool has_update = HasField(cmd, "update");
  if (remove && has_update) return Failure(codes::kFailedToParse, "Cannot specify both an update and remove=true");
  if (!remove && !has_update) return Failure(codes::kFailedToParse, "Either an update or remove=true must be specified");
  if (remove && upsert) return Failure(codes::kFailedToParse, "Cannot specify both upsert=true and remove=true");
  if (remove && return_new) {
    return Failure(codes::kFailedToParse,
                   "Cannot specify both new=true and remove=true; 'remove' always returns the deleted document");
  }
  Doc empty = NewDoc();
  DOCSTORE_TRY(matcher, Matcher::Compile(query ? query->get() : empty.get()));
  std::optional<SortSpec> sort_spec;
  if (sort) {
    DOCSTORE_TRY(compiled, SortSpec::Compile(sort->get()));
    sort_spec = std::move(compiled);
  }
  std::optional<Projection> proj;
  if (fields && !bson_empty(fields->get())) {
    DOCSTORE_TRY(compiled, Projection::Compile(fields->get()));
    proj = std::move(compiled);
  }
  std::optional<Update> update;
  if (has_update) {
    bson_t wrapper = BSON_INITIALIZER;  // CompileUpdate reads the "u" field
    bson_iter_t it;
    bson_iter_init_find(&it, cmd, "update");
    bson_append_iter(&wrapper, "u", 1, &it);
    auto compiled = CompileUpdate(&wrapper, "findAndModify.update");
    bson_destroy(&wrapper);
    if (!compiled) return std::unexpected(compiled.error());
    update = std::move(*compiled);
  }

  DOCSTORE_CHECK(store.Begin());
  auto fail = [&](Error e) -> Result<Doc> {
    store.Rollback();
    return std::unexpected(std::move(e));
  };
  const CollectionInfo* coll = store.FindCollection(req.db, coll_name);
  if (!coll && upsert) {
    auto created = WritableCollection(store, req.db, coll_name);
    if (!created) return fail(created.error());
    coll = *created;
  }
  std::optional<MatchedDoc> target;
  if (coll) {
    auto matches = CollectMatches(store, *coll, {&matcher, sort_spec ? &*sort_spec : nullptr, 0, 1});
    if (!matches) return fail(matches.error());
    if (!matches->empty()) target = std::move(matches->front());
  }

  Doc reply = NewDoc();
  bson_t last_error;
  Doc value;  // null when unset
  bson_append_document_begin(reply.get(), "lastErrorObject", -1, &last_error);
  if (remove) {
    if (target) {
      auto r = Atomically(store, [&] { return store.Remove(*coll, target->rid, target->doc.get()); });
      if (!r) return fail(r.error());
      value = std::move(target->doc);
    }
    bson_append_int32(&last_error, "n", 1, target ? 1 : 0);
  } else if (target) {
    auto updated = update->Apply(target->doc.get(), false);
    if (!updated) return fail(updated.error());
    if (auto size = CheckUpdatedSize(updated->get()); !size) return fail(size.error());
    if (!SameBytes(updated->get(), target->doc.get())) {
      auto r = Atomically(store, [&] { return store.Replace(*coll, target->rid, target->doc.get(), updated->get()); });
      if (!r) return fail(r.error());
    }
    bson_append_int32(&last_error, "n", 1, 1);
    bson_append_bool(&last_error, "updatedExisting", -1, true);
    value = return_new ? std::move(*updated) : std::move(target->doc);
  } else if (upsert) {
    Doc inserted;
    auto r = InsertUpserted(store, *coll, query ? query->get() : empty.get(), *update, &inserted);
    if (!r) return fail(r.error());
    bson_append_int32(&last_error, "n", 1, 1);
    bson_append_bool(&last_error, "updatedExisting", -1, false);
    AppendId(&last_error, "upserted", inserted.get());
    if (return_new) value = std::move(inserted);
  } else {
    bson_append_int32(&last_error, "n", 1, 0);
    bson_append_bool(&last_error, "updatedExisting", -1, false);
  }
  bson_append_document_end(reply.get(), &last_error);
  auto committed = store.Commit();
  if (!committed) return std::unexpected(committed.error());
  if (value) {
    Doc shown = proj ? proj->Apply(value.get()) : std::move(value);  // the write is done; show what we can
    bson_append_document(reply.get(), "value", 5, shown.get());
  } else {
    bson_append_null(reply.get(), "value", 5);
  }
  AppendOk(reply.get());
  return reply;
}

}  // namespace docstore::server
