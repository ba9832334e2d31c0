// Insert and findAndModify, each in one transaction of the storage thread.
#include "docstore/server/command_args.h"
#include "docstore/server/command_reply.h"
#include "docstore/server/commands.h"
#include "docstore/server/document_query.h"
#include "docstore/server/write_steps.h"
#include "docstore/storage/error_codes.h"

#include <optional>

namespace docstore::server {
namespace {

using codes::Failure;
using storage::CollectionInfo;
using storage::DocumentStore;

Result<void> Commit(DocumentStore& store) {
  auto r = store.Commit();
  if (!r) return r;
  return {};
}

}  // namespace

// A refused document is listed in writeErrors of a reply that still carries ok; only a failure of
// the command as a whole returns an error. If the second of three documents is refused, an ordered
// insert stops with n = 1, while an unordered one goes on to the third and can reach n = 2.
Result<Doc> RunInsert(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(coll_name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(RefuseView(store, req.db, coll_name));
  // The spans point into the command's own bytes, so req.cmd has to stay alive through the loop.
  // This and the other argument checks come before Begin, so their early returns leave no
  // transaction open.
  DOCSTORE_TRY(docs, StatementBytes(req.cmd, req.name, "documents"));
  DOCSTORE_TRY(ordered, BoolField(req.cmd, "ordered", true));
  DOCSTORE_CHECK(store.Begin());
  // The collection may be created here, so it happens inside the transaction and is undone with
  // it.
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
    // r starts out as success and is overwritten only when preparing or storing the document
    // fails.
    if (!ready) {
      r = std::unexpected(ready.error());
    } else if (auto inserted = store.Insert(**coll, ready->get()); !inserted) {
      r = std::unexpected(inserted.error());
    }
    if (r) {
      ++n;
      continue;
    }
    // This code marks a storage failure, as opposed to a document that was merely refused, so
    // nothing from this command may be kept.
    if (r.error().code == codes::kInternalError) {
      store.Rollback();
      return std::unexpected(r.error());
    }
    // i is the position in the client's documents array, which tells the client which one was
    // refused.
    errors.push_back({i, r.error()});
    if (ordered) break;
  }
  // Reached with errors in the list as well: the documents accepted so far are kept.
  DOCSTORE_CHECK(Commit(store));
  Doc reply = NewDoc();
  bson_append_int32(reply.get(), "n", 1, static_cast<int32_t>(n));
  AppendWriteErrors(reply.get(), errors);
  AppendOk(reply.get());
  return reply;
}

// Arguments are checked and compiled before the transaction starts. Inside it at most one document
// is picked, and then one of four things happens: it is removed, it is updated, a new one is
// upserted, or nothing matched and nothing is written. The reply's value is added only after the
// commit.
Result<Doc> RunFindAndModify(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  const bson_t* cmd = req.cmd;
  DOCSTORE_TRY(coll_name, CollectionArg(cmd, req.name));
  DOCSTORE_CHECK(RefuseView(store, req.db, coll_name));
  // WritableCollection checks the names too, but it is reached only when an upsert meets a missing
  // collection.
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
  // Together with the test above, this ensures that update is set whenever remove is false; the
  // branches below dereference it on that basis.
  if (!remove && !has_update) return Failure(codes::kFailedToParse, "Either an update or remove=true must be specified");
  if (remove && upsert) return Failure(codes::kFailedToParse, "Cannot specify both upsert=true and remove=true");
  if (remove && return_new) {
    return Failure(codes::kFailedToParse,
                   "Cannot specify both new=true and remove=true; 'remove' always returns the deleted document");
  }
  // Used when the command has no query, both for the matcher and for seeding an upsert.
  Doc empty = NewDoc();
  DOCSTORE_TRY(matcher, Matcher::Compile(query ? query->get() : empty.get()));
  std::optional<SortSpec> sort_spec;
  if (sort) {
    DOCSTORE_TRY(compiled, SortSpec::Compile(sort->get()));
    sort_spec = std::move(compiled);
  }
  std::optional<Projection> proj;
  // An empty fields document counts as no projection, so the whole document is returned.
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
    // Freed before the result is looked at, so the error return does not leak it.
    bson_destroy(&wrapper);
    if (!compiled) return std::unexpected(compiled.error());
    update = std::move(*compiled);
  }

  DOCSTORE_CHECK(store.Begin());
  // From Begin until the commit, errors have to leave through here; a plain return would leave the
  // transaction open.
  auto fail = [&](Error e) -> Result<Doc> {
    store.Rollback();
    return std::unexpected(std::move(e));
  };
  const CollectionInfo* coll = store.FindCollection(req.db, coll_name);
  // Only an upsert creates a missing collection. Otherwise coll stays null, no target is found,
  // and the reply reports n = 0.
  if (!coll && upsert) {
    auto created = WritableCollection(store, req.db, coll_name);
    if (!created) return fail(created.error());
    coll = *created;
  }
  std::optional<MatchedDoc> target;
  if (coll) {
    auto matches = CollectMatches(store, *coll, {&matcher, sort_spec ? &*sort_spec : nullptr, 0, 1});
    if (!matches) return fail(matches.error());
    // Only the first match is used, so with several candidates the sort decides which document is
    // changed.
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
    // Moving the document out above leaves the optional itself set, so n is still 1 after a
    // removal.
    bson_append_int32(&last_error, "n", 1, target ? 1 : 0);
  } else if (target) {
    auto updated = update->Apply(target->doc.get(), false);
    if (!updated) return fail(updated.error());
    if (auto size = CheckUpdatedSize(updated->get()); !size) return fail(size.error());
    // An update that changes nothing skips the write but still reports n = 1 and updatedExisting
    // true, because a document did match.
    if (!SameBytes(updated->get(), target->doc.get())) {
      auto r = store.Replace(*coll, target->rid, target->doc.get(), updated->get());
      if (!r) return fail(r.error());
    }
    bson_append_int32(&last_error, "n", 1, 1);
    bson_append_bool(&last_error, "updatedExisting", -1, true);
    value = return_new ? std::move(*updated) : std::move(target->doc);
  } else if (upsert) {
    Doc inserted;
    // coll cannot be null here: with upsert set, it was either found or created above.
    auto r = InsertUpserted(store, *coll, query ? query->get() : empty.get(), *update, &inserted);
    if (!r) return fail(r.error());
    bson_append_int32(&last_error, "n", 1, 1);
    bson_append_bool(&last_error, "updatedExisting", -1, false);
    AppendId(&last_error, "upserted", inserted.get());
    // Without new=true the value stays null, since there was no earlier document to show.
    if (return_new) value = std::move(inserted);
  } else {
    bson_append_int32(&last_error, "n", 1, 0);
    bson_append_bool(&last_error, "updatedExisting", -1, false);
  }
  // last_error is built in place inside reply, so it must be closed before value and ok are
  // appended.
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
