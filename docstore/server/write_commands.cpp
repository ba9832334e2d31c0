#include "docstore/server/command_args.h"
#include "docstore/server/command_reply.h"
#include "docstore/server/commands.h"
#include "docstore/server/document_query.h"
#include "docstore/server/wire_message.h"
#include "docstore/storage/error_codes.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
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
  DOCSTORE_CHECK(store.Insert(coll, ready.get()));
  *inserted = std::move(ready);
  return {};
}

void AppendId(bson_t* out, const char* key, const bson_t* doc) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "_id")) bson_append_iter(out, key, -1, &it);
}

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

// A failure of the store itself, which may leave a document half written;
// anything else is found before a document's first write.
bool StorageFailure(const Error& e) { return e.code == codes::kInternalError || e.code == codes::kOutOfDiskSpace; }

// One turn of a long write: writes queued behind it wait about this long at
// most, and for the commit of what it wrote, which the count bounds.
constexpr auto kTurn = std::chrono::milliseconds(100);
constexpr int64_t kTurnWrites = 200;
// Matches read from a scan before they are written.
constexpr size_t kScanChunk = 256;

// An update or delete command, statement by statement. A multi-document
// statement goes on in turns, each committed on its own: like MongoDB's
// multi-document writes it is not atomic, and a failure part-way keeps what
// earlier turns did, which the reply counts.
class MultiWrite {
 public:
  enum class Kind { kUpdate, kDelete };
  MultiWrite(Kind kind, std::string db, std::string coll, std::vector<Doc> stmts, bool ordered)
      : kind_(kind), db_(std::move(db)), coll_name_(std::move(coll)), stmts_(std::move(stmts)), ordered_(ordered) {}

  // The reply once the command is done; nullopt after a turn with more to do.
  std::optional<Result<Doc>> Turn(DocumentStore& store) {
    auto deadline = std::chrono::steady_clock::now() + kTurn;
    if (auto r = store.Begin(); !r) return Result<Doc>(std::unexpected(r.error()));
    auto coll = Collection(store);
    if (!coll) {
      store.Rollback();
      return Result<Doc>(std::unexpected(coll.error()));
    }
    Counts turn;
    while (next_ < stmts_.size() && !stopped_) {
      auto step = Step(store, *coll, turn, deadline);
      if (!step) {
        if (StorageFailure(step.error())) {
          // The turn is undone as a whole; earlier turns stay.
          store.Rollback();
          errors_.push_back({next_, step.error()});
          return Reply();
        }
        errors_.push_back({next_, step.error()});
        EndStatement();
        if (ordered_) stopped_ = true;
        continue;
      }
      if (*step) EndStatement();
      if (TurnOver(turn, deadline)) break;
    }
    if (auto r = store.Commit(); !r) {
      errors_.push_back({std::min(next_, stmts_.empty() ? 0 : stmts_.size() - 1), r.error()});
      return Reply();
    }
    done_.Add(turn);
    if (next_ < stmts_.size() && !stopped_) return std::nullopt;
    return Reply();
  }

 private:
  struct Counts {
    int64_t n = 0, modified = 0;
    int64_t writes = 0;  // documents written, this turn
    std::vector<std::pair<size_t, Doc>> upserted;  // statement index, _id holder
    void Add(Counts& other) {
      n += other.n;
      modified += other.modified;
      for (auto& u : other.upserted) upserted.push_back(std::move(u));
    }
  };
  // The statement under way.
  struct Current {
    std::optional<Matcher> matcher;
    std::optional<Update> update;
    bool multi = false, upsert = false;
    Doc q;
    int64_t matched = 0;  // over all turns, for the upsert
    bool planned = false;
    std::optional<std::vector<int64_t>> rids;  // from an index, else a scan after `after`
    size_t next_rid = 0;
    int64_t after = 0;
  };

  // The collection as of this turn (its indexes may have changed since the
  // last); a delete finds nothing where there is none. Rids are never used
  // again, so what was found in a collection dropped meanwhile is just gone.
  Result<const CollectionInfo*> Collection(DocumentStore& store) {
    if (kind_ == Kind::kUpdate) return WritableCollection(store, db_, coll_name_);
    return store.FindCollection(db_, coll_name_);
  }

  static bool TurnOver(const Counts& turn, std::chrono::steady_clock::time_point deadline) {
    return turn.writes >= kTurnWrites || std::chrono::steady_clock::now() >= deadline;
  }

  void EndStatement() {
    current_.reset();
    ++next_;
  }

  Result<void> Prepare(const bson_t* stmt) {
    Current cur;
    const char* label = kind_ == Kind::kUpdate ? "update.updates" : "delete.deletes";
    DOCSTORE_TRY(q, DocField(stmt, label, "q"));
    if (!q) return Failure(codes::kFailedToParse, std::string("BSON field '") + label + ".q' is missing but a required field");
    if (kind_ == Kind::kUpdate) {
      DOCSTORE_TRY(multi, BoolField(stmt, "multi", false));
      DOCSTORE_TRY(upsert, BoolField(stmt, "upsert", false));
      DOCSTORE_CHECK(RefuseArrayFilters(stmt));
      DOCSTORE_TRY(matcher, Matcher::Compile(q->get()));
      DOCSTORE_TRY(update, CompileUpdate(stmt));
      if (multi && update.IsReplacement()) {
        return Failure(codes::kFailedToParse, "multi update is not supported for replacement-style update");
      }
      cur.multi = multi;
      cur.upsert = upsert;
      cur.matcher = std::move(matcher);
      cur.update = std::move(update);
    } else {
      DOCSTORE_TRY(limit, IntField(stmt, "delete.deletes", "limit"));
      if (!limit) return Failure(codes::kFailedToParse, "BSON field 'delete.deletes.limit' is missing but a required field");
      if (*limit != 0 && *limit != 1) return Failure(codes::kFailedToParse, "The limit field in delete objects must be 0 or 1. Got " + std::to_string(*limit));
      DOCSTORE_TRY(matcher, Matcher::Compile(q->get()));
      cur.multi = *limit == 0;
      cur.matcher = std::move(matcher);
    }
    cur.q = std::move(*q);
    current_ = std::move(cur);
    return {};
  }

  // Writes one matching document (an update may leave it as it was).
  Result<void> WriteOne(DocumentStore& store, const CollectionInfo& coll, int64_t rid, const bson_t* doc, Counts& turn) {
    Current& cur = *current_;
    if (kind_ == Kind::kDelete) {
      DOCSTORE_CHECK(store.Remove(coll, rid, doc));
      ++cur.matched;
      ++turn.n;
      ++turn.writes;
      return {};
    }
    DOCSTORE_TRY(updated, cur.update->Apply(doc, false));
    bool same = SameBytes(updated.get(), doc);
    if (!same) {
      DOCSTORE_CHECK(CheckUpdatedSize(updated.get()));
      DOCSTORE_CHECK(store.Replace(coll, rid, doc, updated.get()));
      ++turn.modified;
      ++turn.writes;
    }
    ++cur.matched;
    ++turn.n;
    return {};
  }

  // Works on the current statement until it ends (true) or the turn does.
  Result<bool> Step(DocumentStore& store, const CollectionInfo* coll, Counts& turn,
                    std::chrono::steady_clock::time_point deadline) {
    if (!current_) DOCSTORE_CHECK(Prepare(stmts_[next_].get()));
    Current& cur = *current_;
    if (coll && !cur.multi) {
      DOCSTORE_TRY(matches, CollectMatches(store, *coll, {&*cur.matcher, nullptr, 0, 1}));
      for (auto& m : matches) DOCSTORE_CHECK(WriteOne(store, *coll, m.rid, m.doc.get(), turn));
    } else if (coll) {
      if (!cur.planned) {
        DOCSTORE_TRY(rids, store.IndexCandidates(*coll, &*cur.matcher));
        cur.rids = std::move(rids);
        cur.planned = true;
      }
      for (;;) {
        if (TurnOver(turn, deadline)) return false;
        DOCSTORE_TRY(more, cur.rids ? FromList(store, *coll, turn, deadline) : FromScan(store, *coll, turn, deadline));
        if (!more) break;
      }
    }
    if (kind_ == Kind::kUpdate && cur.matched == 0 && cur.upsert) {
      Doc inserted;
      DOCSTORE_CHECK(InsertUpserted(store, *coll, cur.q.get(), *cur.update, &inserted));
      ++turn.n;
      turn.upserted.emplace_back(next_, std::move(inserted));
    }
    return true;
  }

  // Candidates an index named, a part at a time; false once none is left.
  Result<bool> FromList(DocumentStore& store, const CollectionInfo& coll, Counts& turn,
                        std::chrono::steady_clock::time_point deadline) {
    Current& cur = *current_;
    while (cur.next_rid < cur.rids->size()) {
      if (TurnOver(turn, deadline)) return true;
      int64_t rid = (*cur.rids)[cur.next_rid++];
      DOCSTORE_TRY(doc, store.ReadDocument(rid));
      if (!doc) continue;  // removed meanwhile
      DOCSTORE_TRY(hit, cur.matcher->Test(doc->get()));
      if (hit) DOCSTORE_CHECK(WriteOne(store, coll, rid, doc->get(), turn));
    }
    return false;
  }

  // The collection in natural order from where the last part ended: a chunk
  // of matches is read, then written; false once the end is reached.
  Result<bool> FromScan(DocumentStore& store, const CollectionInfo& coll, Counts& turn,
                        std::chrono::steady_clock::time_point deadline) {
    Current& cur = *current_;
    std::vector<MatchedDoc> chunk;
    bool end = false;
    {
      DOCSTORE_TRY(stream, store.ScanAfter(coll, nullptr, cur.after));
      for (;;) {
        DOCSTORE_TRY(m, stream->Next());
        if (!m) {
          end = true;
          break;
        }
        cur.after = m->rid;
        DOCSTORE_TRY(hit, cur.matcher->Test(m->doc.get()));
        if (hit) chunk.push_back(std::move(*m));
        if (chunk.size() >= kScanChunk || turn.writes + static_cast<int64_t>(chunk.size()) >= kTurnWrites ||
            std::chrono::steady_clock::now() >= deadline) {
          break;
        }
      }
    }
    for (auto& m : chunk) DOCSTORE_CHECK(WriteOne(store, coll, m.rid, m.doc.get(), turn));
    return !end;
  }

  Result<Doc> Reply() {
    Doc reply = NewDoc();
    bson_append_int32(reply.get(), "n", 1, static_cast<int32_t>(done_.n));
    if (kind_ == Kind::kUpdate) {
      bson_append_int32(reply.get(), "nModified", -1, static_cast<int32_t>(done_.modified));
      if (!done_.upserted.empty()) {
        bson_t arr;
        bson_append_array_begin(reply.get(), "upserted", -1, &arr);
        for (size_t i = 0; i < done_.upserted.size(); ++i) {
          std::string key = std::to_string(i);
          bson_t entry;
          bson_append_document_begin(&arr, key.c_str(), -1, &entry);
          bson_append_int32(&entry, "index", -1, static_cast<int32_t>(done_.upserted[i].first));
          AppendId(&entry, "_id", done_.upserted[i].second.get());
          bson_append_document_end(&arr, &entry);
        }
        bson_append_array_end(reply.get(), &arr);
      }
    }
    AppendWriteErrors(reply.get(), errors_);
    AppendOk(reply.get());
    return reply;
  }

  Kind kind_;
  std::string db_, coll_name_;
  std::vector<Doc> stmts_;
  bool ordered_;
  size_t next_ = 0;
  bool stopped_ = false;
  std::optional<Current> current_;
  Counts done_;
  std::vector<WriteError> errors_;
};

// Runs the first turn; a write with more to do leaves its rest in req.rest
// (or, with no place for it, runs every turn now).
Result<Doc> RunInTurns(DocumentStore& store, const CommandRequest& req, std::shared_ptr<MultiWrite> write) {
  for (;;) {
    auto reply = write->Turn(store);
    if (reply) return std::move(*reply);
    if (req.rest) {
      *req.rest = [write](DocumentStore& s) { return write->Turn(s); };
      return Doc();
    }
  }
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
  return RunInTurns(store, req, std::make_shared<MultiWrite>(MultiWrite::Kind::kUpdate, req.db, coll_name,
                                                             std::move(stmts), ordered));
}

Result<Doc> RunDelete(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(coll_name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(RefuseView(store, req.db, coll_name));
  DOCSTORE_CHECK(CheckNames(req.db, coll_name));
  DOCSTORE_TRY(stmts, Statements(req.cmd, req.name, "deletes"));
  DOCSTORE_TRY(ordered, BoolField(req.cmd, "ordered", true));
  return RunInTurns(store, req, std::make_shared<MultiWrite>(MultiWrite::Kind::kDelete, req.db, coll_name,
                                                             std::move(stmts), ordered));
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
      auto r = store.Remove(*coll, target->rid, target->doc.get());
      if (!r) return fail(r.error());
      value = std::move(target->doc);
    }
    bson_append_int32(&last_error, "n", 1, target ? 1 : 0);
  } else if (target) {
    auto updated = update->Apply(target->doc.get(), false);
    if (!updated) return fail(updated.error());
    if (auto size = CheckUpdatedSize(updated->get()); !size) return fail(size.error());
    if (!SameBytes(updated->get(), target->doc.get())) {
      auto r = store.Replace(*coll, target->rid, target->doc.get(), updated->get());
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
