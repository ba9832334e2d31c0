// Update and delete: statement by statement, a multi-document statement in
// turns of its own so that the writes queued behind it are not held up.
#include "docstore/server/command_args.h"
#include "docstore/server/command_reply.h"
#include "docstore/server/commands.h"
#include "docstore/server/document_query.h"
#include "docstore/server/write_steps.h"
#include "docstore/storage/error_codes.h"

#include <chrono>
#include <memory>
#include <optional>

namespace docstore::server {
namespace {

using codes::Failure;
using storage::CollectionInfo;
using storage::DocumentStore;

Result<std::vector<Doc>> Statements(const bson_t* cmd, const std::string& command, const char* field) {
  DOCSTORE_TRY(bytes, StatementBytes(cmd, command, field));
  std::vector<Doc> out;
  out.reserve(bytes.size());
  for (auto b : bytes) out.emplace_back(bson_new_from_data(b.data(), b.size()));
  return out;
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

}  // namespace docstore::server
