/*
 * Runs the commands that create, drop and list collections, views, indexes and databases. The
 * writing commands check names and arguments first and then work inside WithTransaction, which
 * rolls back when the body returns a failure, so a body may give up halfway through its changes.
 * The listing commands read from a snapshot and build one document per entry; listIndexes and
 * listCollections pass these to the cursor registry, while listDatabases puts them all into its
 * reply. Index specifications go through ParseIndexSpec and are then held against the existing
 * indexes by CheckExisting.
 */
#include "docstore/server/command_args.h"
#include "docstore/server/command_reply.h"
#include "docstore/server/commands.h"
#include "docstore/server/document_query.h"
#include "docstore/storage/error_codes.h"

#include <set>

namespace docstore::server {
namespace {

using codes::Failure;
using storage::CollectionInfo;
using storage::DocumentStore;
using storage::IndexField;

// Copies the nested bytes into a document of its own, which can outlive the iterator and the
// command. The iterator must stand on a document or an array; the callers here test that first.
Doc SubDoc(bson_iter_t* it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_ARRAY(it)) bson_iter_array(it, &len, &data);
  else bson_iter_document(it, &len, &data);
  return Doc(bson_new_from_data(data, len));
}

// Keeps the fields in the order given and reduces each number to its sign: {a: 1, b: -5} becomes a
// ascending, b descending. The first entry that doesn't fit fails the whole pattern.
Result<std::vector<IndexField>> ParseKeyPattern(const bson_t* key) {
  std::vector<IndexField> fields;
  bson_iter_t it;
  bson_iter_init(&it, key);
  while (bson_iter_next(&it)) {
    std::string path = bson_iter_key(&it);
    // Strings such as "text" name special index types. They are caught before the number test so
    // that the client hears about the type and not about a wrong number.
    if (BSON_ITER_HOLDS_UTF8(&it)) {
      return Failure(codes::kCannotCreateIndex,
                     "index type '" + std::string(bson_iter_utf8(&it, nullptr)) + "' is not supported");
    }
    // Zero has no sign and so gives no direction.
    if (!BSON_ITER_HOLDS_NUMBER(&it) || bson_iter_as_double(&it) == 0) {
      return Failure(codes::kCannotCreateIndex,
                     "Values in the index key pattern must be numbers > 0 or numbers < 0: " + path);
    }
    if (path.empty() || path.front() == '$') return Failure(codes::kCannotCreateIndex, "bad index key pattern");
    fields.push_back({path, bson_iter_as_double(&it) < 0});
  }
  if (fields.empty()) return Failure(codes::kCannotCreateIndex, "Index keys cannot be empty.");
  return fields;
}

// Position counts as well as content: {a: 1, b: 1} and {b: 1, a: 1} are different indexes.
bool SameFields(const std::vector<IndexField>& a, const std::vector<IndexField>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || a[i].descending != b[i].descending) return false;
  return true;
}

// One entry of createIndexes after parsing. CheckExisting compares name, fields and unique with
// the indexes already there, and stored is what goes to the store.
struct IndexRequest {
  std::string name;
  std::vector<IndexField> fields;
  bool unique = false;
  Doc stored;  // the document listIndexes will show
  Doc requested;
};

// Options that change what an index holds or when documents go away are
// refused: accepting them silently would give wrong answers later.
Result<IndexRequest> ParseIndexSpec(const bson_t* spec) {
  IndexRequest req;
  req.requested = CopyDoc(spec);
  // Whether a key was given is known only after the loop, since the fields may come in any order.
  std::optional<Doc> key;
  bson_iter_t it;
  bson_iter_init(&it, spec);
  while (bson_iter_next(&it)) {
    std::string field = bson_iter_key(&it);
    if (field == "key") {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Failure(codes::kTypeMismatch, "The 'key' field must be an object");
      key = SubDoc(&it);
    } else if (field == "name") {
      if (!BSON_ITER_HOLDS_UTF8(&it)) return Failure(codes::kTypeMismatch, "The 'name' field must be a string");
      req.name = bson_iter_utf8(&it, nullptr);
    } else if (field == "unique") {
      // Numbers count as well, so unique: 1 means true.
      req.unique = bson_iter_as_bool(&it);
    } else if (field == "sparse" && !bson_iter_as_bool(&it)) {
    } else if (field == "v" || field == "background" || field == "ns") {
    } else {
      // sparse: true ends up here too, because only a false value is let through above. v,
      // background and ns are accepted but their values are dropped.
      return Failure(codes::kInvalidIndexSpecificationOption,
                     "The field '" + field + "' is not valid for an index specification. Specification: " +
                         storage::ShellText(spec));
    }
  }
  if (!key) return Failure(codes::kFailedToParse, "The 'key' field is a required property of an index specification");
  DOCSTORE_TRY(fields, ParseKeyPattern(key->get()));
  req.fields = std::move(fields);
  if (req.name.empty()) req.name = storage::DefaultIndexName(req.fields);
  // An index on _id under another name keeps its unique flag. For _id_ itself the flag is cleared,
  // and CheckExisting makes up for that by taking that name as unique.
  bool id_index = req.fields.size() == 1 && req.fields[0].path == "_id";
  if (id_index && req.name == "_id_") req.unique = false;  // always unique, shown without the flag
  // Rebuilt from the parsed parts, so that the field order is the same however the client wrote it
  // and a generated name is included. v is 2 whatever was sent, while the key pattern is copied
  // with the client's own number types.
  req.stored = NewDoc();
  bson_append_int32(req.stored.get(), "v", 1, 2);
  bson_append_document(req.stored.get(), "key", 3, key->get());
  bson_append_utf8(req.stored.get(), "name", 4, req.name.c_str(), -1);
  if (req.unique) bson_append_bool(req.stored.get(), "unique", 6, true);
  return req;
}

// Whether the request is already satisfied (true), new (false), or conflicts.
Result<bool> CheckExisting(const CollectionInfo& coll, const IndexRequest& req) {
  // Indexes are taken in turn, and the first one sharing the name or the keys decides. With a_1 on
  // {a: 1} present, asking for the same again gives true, a_1 on {b: 1} is a conflict of keys, and
  // x on {a: 1} is a conflict of names.
  for (const auto& idx : coll.indexes) {
    bool same_keys = SameFields(idx.fields, req.fields);
    // The _id_ index is stored without its flag, so both sides derive it from the name; otherwise
    // a request and an existing index could seem to differ.
    bool idx_unique = idx.unique || idx.name == "_id_";
    bool req_unique = req.unique || req.name == "_id_";
    if (idx.name == req.name) {
      if (!same_keys) {
        return Failure(codes::kIndexKeySpecsConflict,
                       "An existing index has the same name as the requested index. When index names are not "
                       "specified, they are auto generated and can cause conflicts. Please refer to our "
                       "documentation. Requested index: " +
                           storage::ShellText(req.stored.get()) + ", existing index: " + storage::ShellText(idx.spec.get()));
      }
      if (idx_unique != req_unique) {
        return Failure(codes::kIndexOptionsConflict,
                       "An equivalent index already exists with the same name but different options. Requested "
                       "index: " +
                           storage::ShellText(req.stored.get()) + ", existing index: " + storage::ShellText(idx.spec.get()));
      }
      return true;
    }
    // Names differ from here on, so equal keys would mean a second index over the same fields.
    if (same_keys) {
      return Failure(codes::kIndexOptionsConflict, "Index already exists with a different name: " + idx.name);
    }
  }
  return false;
}

// Each entry is copied, and the first one that is not an object fails the whole array. An empty
// array gives an empty list, which the caller has to judge.
Result<std::vector<Doc>> ArrayDocs(const bson_t* arr, const std::string& what) {
  std::vector<Doc> out;
  bson_iter_t it;
  bson_iter_init(&it, arr);
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Failure(codes::kTypeMismatch, what + " entries must be objects");
    out.push_back(SubDoc(&it));
  }
  return out;
}

// The body must not begin or commit by itself. Its failure is passed on unchanged after the
// rollback, and its reply is returned only once the commit has succeeded, so a client is never
// told of changes that were not committed.
Result<Doc> WithTransaction(DocumentStore& store, const std::function<Result<Doc>()>& body) {
  DOCSTORE_CHECK(store.Begin());
  auto reply = body();
  if (!reply) {
    store.Rollback();
    return reply;
  }
  DOCSTORE_CHECK(store.Commit());
  return reply;
}

// Filters catalogue entries the way listCollections/listDatabases do.
Result<std::optional<Matcher>> OptionalFilter(const bson_t* cmd, const std::string& command) {
  DOCSTORE_TRY(filter, DocField(cmd, command, "filter"));
  // No filter and {} both give an empty optional, which callers take as "keep every entry".
  if (!filter || bson_empty(filter->get())) return std::optional<Matcher>{};
  DOCSTORE_TRY(matcher, Matcher::Compile(filter->get()));
  return std::optional<Matcher>(std::move(matcher));
}

// cursor.batchSize of a listing command; -1 (no limit) when absent.
Result<int64_t> ListCursorBatchSize(const bson_t* cmd, const std::string& command) {
  DOCSTORE_TRY(cursor, DocField(cmd, command, "cursor"));
  if (!cursor) return -1;
  DOCSTORE_TRY(size, IntField(cursor->get(), command + ".cursor", "batchSize"));
  return size.value_or(-1);
}

}  // namespace

Result<Doc> RunCreate(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, name));
  // An option that is switched off asks for nothing, so capped: false passes. A document or string
  // is refused whatever it holds, even an empty validator.
  for (const char* refused : {"capped", "timeseries", "validator", "clusteredIndex", "expireAfterSeconds"}) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, req.cmd, refused) &&
        (bson_iter_as_bool(&it) || BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_UTF8(&it))) {
      return Failure(codes::kInvalidOptions, std::string("the create option '") + refused + "' is not supported");
    }
  }
  DOCSTORE_TRY(view_on, StringField(req.cmd, req.name, "viewOn"));
  DOCSTORE_TRY(pipeline, ArrayField(req.cmd, req.name, "pipeline"));
  if (pipeline && !view_on) return Failure(codes::kInvalidOptions, "'pipeline' requires 'viewOn' to also be specified");
  // A view without a pipeline gets an empty one. Arrays and documents share one byte layout in
  // BSON, so an empty document will do. It is declared out here because the transaction body uses
  // it as well.
  Doc empty_pipeline = NewDoc();
  if (view_on) {
    DOCSTORE_CHECK(CheckNames(req.db, *view_on));
    // Compiled only as a check, so that a bad pipeline is refused now and not when the view is
    // first read.
    DOCSTORE_CHECK(Pipeline::Compile(pipeline ? pipeline->get() : empty_pipeline.get()));
  }
  return WithTransaction(store, [&]() -> Result<Doc> {
    // Collections and views share one set of names, so both are searched, and inside the
    // transaction that then takes the name.
    if (store.FindCollection(req.db, name) || store.FindView(req.db, name)) {
      return Failure(codes::kNamespaceExists, "Collection already exists. NS: " + req.db + "." + name);
    }
    if (view_on) {
      DOCSTORE_CHECK(store.CreateView(req.db, name, *view_on, pipeline ? pipeline->get() : empty_pipeline.get()));
    } else {
      DOCSTORE_CHECK(store.CreateCollection(req.db, name));
    }
    return OkReply();
  });
}

Result<Doc> RunDrop(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, name));
  return WithTransaction(store, [&]() -> Result<Doc> {
    // A view has no indexes, so its reply leaves out nIndexesWas.
    if (store.FindView(req.db, name)) {
      DOCSTORE_CHECK(store.DropView(req.db, name));
      Doc reply = NewDoc();
      std::string ns = req.db + "." + name;
      bson_append_utf8(reply.get(), "ns", 2, ns.c_str(), -1);
      AppendOk(reply.get());
      return reply;
    }
    const CollectionInfo* coll = store.FindCollection(req.db, name);
    if (!coll) return Failure(codes::kNamespaceNotFound, "ns not found");
    // Counted before the drop, after which the collection's entry is no longer there to ask.
    auto was = static_cast<int32_t>(coll->indexes.size());
    DOCSTORE_CHECK(store.DropCollection(req.db, name));
    Doc reply = NewDoc();
    bson_append_int32(reply.get(), "nIndexesWas", -1, was);
    std::string ns = req.db + "." + name;
    bson_append_utf8(reply.get(), "ns", 2, ns.c_str(), -1);
    AppendOk(reply.get());
    return reply;
  });
}

Result<Doc> RunCreateIndexes(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, name));
  DOCSTORE_CHECK(RefuseView(store, req.db, name));
  DOCSTORE_TRY(specs_arr, ArrayField(req.cmd, req.name, "indexes"));
  if (!specs_arr) {
    return Failure(codes::kFailedToParse, "BSON field 'createIndexes.indexes' is missing but a required field");
  }
  DOCSTORE_TRY(spec_docs, ArrayDocs(specs_arr->get(), "indexes"));
  if (spec_docs.empty()) return Failure(codes::kBadValue, "Must specify at least one index to create");
  std::vector<IndexRequest> requests;
  // All specifications are parsed before the transaction starts, so a bad one at the end of the
  // list leaves no collection or index behind.
  for (auto& d : spec_docs) {
    DOCSTORE_TRY(parsed, ParseIndexSpec(d.get()));
    requests.push_back(std::move(parsed));
  }
  return WithTransaction(store, [&]() -> Result<Doc> {
    // Has to be asked before the next line, which makes sure that the collection exists.
    bool created_collection = store.FindCollection(req.db, name) == nullptr;
    DOCSTORE_TRY(coll, store.CreateCollection(req.db, name));
    auto before = static_cast<int32_t>(coll->indexes.size());
    bool any_new = false;
    for (auto& r : requests) {
      // The collection is looked up afresh on each turn, so indexes made earlier in this loop
      // count: a specification given twice is created once and then found to exist.
      DOCSTORE_TRY(exists, CheckExisting(*store.FindCollection(req.db, name), r));
      if (exists) continue;
      DOCSTORE_CHECK(store.CreateIndex(req.db, name, r.stored.get()));
      any_new = true;
    }
    Doc reply = NewDoc();
    bson_append_int32(reply.get(), "numIndexesBefore", -1, before);
    bson_append_int32(reply.get(), "numIndexesAfter", -1,
                      static_cast<int32_t>(store.FindCollection(req.db, name)->indexes.size()));
    bson_append_bool(reply.get(), "createdCollectionAutomatically", -1, created_collection);
    // The note appears only when every requested index was there before.
    if (!any_new) bson_append_utf8(reply.get(), "note", 4, "all indexes already exist", -1);
    AppendOk(reply.get());
    return reply;
  });
}

Result<Doc> RunListIndexes(Snapshot& snapshot, CursorRegistry& cursors, const CommandRequest& req) {
  storage::StoreReader& store = *snapshot;
  DOCSTORE_TRY(name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, name));
  DOCSTORE_CHECK(RefuseView(store, req.db, name));
  DOCSTORE_TRY(batch, ListCursorBatchSize(req.cmd, req.name));
  const CollectionInfo* coll = store.FindCollection(req.db, name);
  // A collection that doesn't exist is an error here, not an empty list.
  if (!coll) return Failure(codes::kNamespaceNotFound, "ns does not exist: " + req.db + "." + name);
  std::deque<Doc> docs;
  // Copied because the cursor may hand out later batches after this call has returned.
  for (const auto& idx : coll->indexes) docs.push_back(CopyDoc(idx.spec.get()));
  std::string ns = req.db + ".$cmd.listIndexes." + name;
  CursorBatch first = cursors.Open(ns, std::move(docs), batch, false);
  return CursorReply(first.docs, first.cursor_id, ns, true);
}

Result<Doc> RunDropIndexes(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  DOCSTORE_TRY(name, CollectionArg(req.cmd, req.name));
  DOCSTORE_CHECK(CheckNames(req.db, name));
  DOCSTORE_CHECK(RefuseView(store, req.db, name));
  // Found before the transaction but read inside its body; it points into the command, which
  // outlives both.
  bson_iter_t it;
  if (!bson_iter_init_find(&it, req.cmd, "index")) {
    return Failure(codes::kFailedToParse, "BSON field 'dropIndexes.index' is missing but a required field");
  }
  return WithTransaction(store, [&]() -> Result<Doc> {
    const CollectionInfo* coll = store.FindCollection(req.db, name);
    if (!coll) return Failure(codes::kNamespaceNotFound, "ns not found " + req.db + "." + name);
    auto was = static_cast<int32_t>(coll->indexes.size());
    // Names are copied out because the drops below change the list they come from.
    std::vector<std::string> names;
    // "*" passes over _id_, so it succeeds where naming that index would fail. If there is no
    // other index, nothing is dropped and the reply is still ok.
    if (BSON_ITER_HOLDS_UTF8(&it) && std::string(bson_iter_utf8(&it, nullptr)) == "*") {
      for (const auto& idx : coll->indexes)
        if (idx.name != "_id_") names.push_back(idx.name);
    } else if (BSON_ITER_HOLDS_UTF8(&it)) {
      names.push_back(bson_iter_utf8(&it, nullptr));
    } else if (BSON_ITER_HOLDS_ARRAY(&it)) {
      bson_iter_t sub;
      bson_iter_recurse(&it, &sub);
      while (bson_iter_next(&sub)) {
        if (!BSON_ITER_HOLDS_UTF8(&sub)) return Failure(codes::kTypeMismatch, "index names must be strings");
        names.push_back(bson_iter_utf8(&sub, nullptr));
      }
    } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      Doc key = SubDoc(&it);
      // Matching goes by path and direction, so {a: 1} also finds an index written as {a: 1.0}. A
      // pattern that matches _id_ is refused further down.
      DOCSTORE_TRY(fields, ParseKeyPattern(key.get()));
      for (const auto& idx : coll->indexes)
        if (SameFields(idx.fields, fields)) names.push_back(idx.name);
      if (names.empty()) {
        return Failure(codes::kIndexNotFound, "can't find index with key: " + storage::ShellText(key.get()));
      }
    } else {
      return Failure(codes::kTypeMismatch, "BSON field 'dropIndexes.index' is the wrong type");
    }
    // Every name is checked before the first drop, so an unknown name is reported before any index
    // has gone.
    for (const auto& n : names) {
      if (n == "_id_") return Failure(codes::kInvalidOptions, "cannot drop _id index");
      if (!store.FindCollection(req.db, name)->FindIndex(n)) {
        return Failure(codes::kIndexNotFound, "index not found with name [" + n + "]");
      }
    }
    for (const auto& n : names) DOCSTORE_CHECK(store.DropIndex(req.db, name, n));
    Doc reply = NewDoc();
    bson_append_int32(reply.get(), "nIndexesWas", -1, was);
    AppendOk(reply.get());
    return reply;
  });
}

Result<Doc> RunListCollections(Snapshot& snapshot, CursorRegistry& cursors, const CommandRequest& req) {
  storage::StoreReader& store = *snapshot;
  DOCSTORE_TRY(filter, OptionalFilter(req.cmd, req.name));
  DOCSTORE_TRY(name_only, BoolField(req.cmd, "nameOnly", false));
  DOCSTORE_TRY(batch, ListCursorBatchSize(req.cmd, req.name));
  std::deque<Doc> docs;
  for (const CollectionInfo* coll : store.Collections(req.db)) {
    Doc d = NewDoc();
    bson_append_utf8(d.get(), "name", 4, coll->name.c_str(), -1);
    bson_append_utf8(d.get(), "type", 4, "collection", -1);
    // The filter below sees the entry as built here. With nameOnly there is no options or info
    // field, so a filter such as {"info.readOnly": true} then matches nothing.
    if (!name_only) {
      bson_t options, info;
      bson_append_document_begin(d.get(), "options", -1, &options);
      bson_append_document_end(d.get(), &options);
      bson_append_document_begin(d.get(), "info", -1, &info);
      bson_append_bool(&info, "readOnly", -1, false);
      bson_append_document_end(d.get(), &info);
      if (const auto* id = coll->FindIndex("_id_")) bson_append_document(d.get(), "idIndex", -1, id->spec.get());
    }
    if (filter && !filter->Matches(d.get())) continue;
    docs.push_back(std::move(d));
  }
  // Views follow the collections in the same list, so batches run through all collections first.
  // Their options carry the definition, and readOnly is true.
  for (const storage::ViewInfo* view : store.Views(req.db)) {
    Doc d = NewDoc();
    bson_append_utf8(d.get(), "name", 4, view->name.c_str(), -1);
    bson_append_utf8(d.get(), "type", 4, "view", -1);
    if (!name_only) {
      bson_t options, info;
      bson_append_document_begin(d.get(), "options", -1, &options);
      bson_append_utf8(&options, "viewOn", -1, view->view_on.c_str(), -1);
      bson_append_array(&options, "pipeline", -1, view->pipeline.get());
      bson_append_document_end(d.get(), &options);
      bson_append_document_begin(d.get(), "info", -1, &info);
      bson_append_bool(&info, "readOnly", -1, true);
      bson_append_document_end(d.get(), &info);
    }
    if (filter && !filter->Matches(d.get())) continue;
    docs.push_back(std::move(d));
  }
  std::string ns = req.db + ".$cmd.listCollections";
  CursorBatch first = cursors.Open(ns, std::move(docs), batch, false);
  return CursorReply(first.docs, first.cursor_id, ns, true);
}

Result<Doc> RunListDatabases(Snapshot& snapshot, CursorRegistry&, const CommandRequest& req) {
  storage::StoreReader& store = *snapshot;
  DOCSTORE_TRY(filter, OptionalFilter(req.cmd, req.name));
  DOCSTORE_TRY(name_only, BoolField(req.cmd, "nameOnly", false));
  Doc reply = NewDoc();
  bson_t arr;
  // arr writes straight into reply, so it must be closed before reply takes another field.
  bson_append_array_begin(reply.get(), "databases", -1, &arr);
  int64_t total = 0;
  uint32_t i = 0;
  for (const std::string& db : store.Databases()) {
    int64_t size = 0;
    // The size is summed over collections only; views add nothing to it.
    for (const CollectionInfo* coll : store.Collections(db)) {
      DOCSTORE_TRY(s, store.DataSize(*coll));
      size += s;
    }
    Doc d = NewDoc();
    bson_append_utf8(d.get(), "name", 4, db.c_str(), -1);
    if (!name_only) {
      bson_append_int64(d.get(), "sizeOnDisk", -1, size);
      bson_append_bool(d.get(), "empty", -1, false);
    }
    // Skipping comes before the total and the index are advanced, so a filtered database adds
    // nothing to totalSize and the array keys stay 0, 1, 2 without gaps.
    if (filter && !filter->Matches(d.get())) continue;
    total += size;
    std::string key = std::to_string(i++);
    bson_append_document(&arr, key.c_str(), -1, d.get());
  }
  bson_append_array_end(reply.get(), &arr);
  if (!name_only) bson_append_int64(reply.get(), "totalSize", -1, total);
  AppendOk(reply.get());
  return reply;
}

Result<Doc> RunDropDatabase(DocumentStore& store, CursorRegistry&, const CommandRequest& req) {
  if (req.db.empty()) return Failure(codes::kInvalidNamespace, "Invalid database name: ''");
  return WithTransaction(store, [&]() -> Result<Doc> {
    // Names are gathered before anything is dropped, since dropping changes the lists being
    // walked. A database with no collections or views runs through empty loops and is still
    // reported as dropped. Collections and views go in one transaction, so a failure partway
    // leaves them all in place.
    std::vector<std::string> names;
    for (const CollectionInfo* coll : store.Collections(req.db)) names.push_back(coll->name);
    for (const auto& n : names) DOCSTORE_CHECK(store.DropCollection(req.db, n));
    std::vector<std::string> views;
    for (const storage::ViewInfo* v : store.Views(req.db)) views.push_back(v->name);
    for (const auto& n : views) DOCSTORE_CHECK(store.DropView(req.db, n));
    Doc reply = NewDoc();
    bson_append_utf8(reply.get(), "dropped", -1, req.db.c_str(), -1);
    AppendOk(reply.get());
    return reply;
  });
}

}  // namespace docstore::server
