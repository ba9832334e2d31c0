/*
 * Turns JSON files of CRUD cases into runnable cases and checks a live server's answers against
 * them through libmongoc. ListCases only names the cases; RunCase parses the file again, finds its
 * case by index, and either reports a skip reason or hands the case to a Runner. The Runner
 * registers the file's entities, loads the initial data, executes the operations and then compares
 * the stored collections. Whatever shape libmongoc gives back is normalised into a Result, whose
 * value is compared with the expected one by MatchValue. Mismatches gather as text in the
 * CaseOutcome that the Runner holds by reference, so one case can report several.
 */
#include "tests/docstore_conformance/crud_case.h"

#include "lib/bson/plain_types.h"
#include "tests/docstore_conformance/unified_match.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

namespace docstore::conformance {
namespace {

// Lets unique_ptr release documents with bson_destroy, which is what bson_new and bson_copy
// require. Views filled by bson_init_static own nothing and are kept as plain bson_t values
// instead.
struct BsonFree {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using Bson = std::unique_ptr<tv::bson::Document, BsonFree>;

// Parses the first JSON document of the file. Returns null and fills *err on failure; on success
// *err is left untouched.
Bson ReadFile(const std::string& path, std::string* err) {
  bson_error_t e;
  bson_json_reader_t* r = bson_json_reader_new_from_file(path.c_str(), &e);
  if (!r) {
    *err = e.message;
    return nullptr;
  }
  Bson doc(bson_new());
  int rc = bson_json_reader_read(r, doc.get(), &e);
  bson_json_reader_destroy(r);
  // The reader returns 1 for a document, 0 at the end of input and -1 on an error. Only the last
  // of these fills e, so an empty file needs its own text.
  if (rc <= 0) {
    *err = rc < 0 ? e.message : "empty file";
    return nullptr;
  }
  return doc;
}

// Borrowed views into a document.
bool Child(const bson_t* doc, const char* key, bson_t* out) {
  // On success, out points into doc's own buffer: doc must outlive it and stay unmodified, and out
  // needs no bson_destroy. A missing key or a value that is neither document nor array gives false
  // and leaves out as it was. Arrays are accepted because BSON stores them as documents keyed "0",
  // "1" and so on, which is also how an aggregation pipeline gets through.
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key)) return false;
  if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) return false;
  uint32_t len;
  const uint8_t* data;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) bson_iter_document(&it, &len, &data);
  else bson_iter_array(&it, &len, &data);
  return bson_init_static(out, data, len);
}

// An absent key, a value of another type and an empty string all come back as "". Where presence
// itself matters, use Has.
std::string Str(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
  return "";
}

// True for a key of whatever type, null included.
bool Has(const bson_t* doc, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc, key);
}

// The returned pointer refers to storage inside *it, so the caller supplies the iterator and must
// keep it alive and unmoved while using the value.
const bson_value_t* Value(const bson_t* doc, const char* key, bson_iter_t* it) {
  return bson_iter_init_find(it, doc, key) ? bson_iter_value(it) : nullptr;
}

// Calls fn on the elements that are documents and passes over the others without counting them.
// ListCases and RunCase both number cases through this function, so an index from one means the
// same case in the other.
template <class Fn>
void EachDoc(const bson_t* arr, Fn fn) {
  bson_iter_t it;
  bson_iter_init(&it, arr);
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
    uint32_t len;
    const uint8_t* data;
    bson_iter_document(&it, &len, &data);
    // The view lives only for this one call. A callback that wants to keep the document has to
    // bson_copy it, as the insert paths do.
    bson_t d;
    bson_init_static(&d, data, len);
    fn(&d);
  }
}

// Makes versions comparable as numbers: "4.10" becomes {4, 10, 0} and "4.2.14" becomes {4, 2, 14},
// so the first is rightly the greater, where comparing the strings would say the opposite. Padding
// to three parts makes "4.2" equal to "4.2.0". atoi drops a suffix, so "0-rc1" counts as 0.
std::vector<int> VersionParts(const std::string& v) {
  std::vector<int> out;
  std::stringstream ss(v);
  std::string part;
  while (std::getline(ss, part, '.')) out.push_back(std::atoi(part.c_str()));
  while (out.size() < 3) out.push_back(0);
  return out;
}

// Why the requirement list does not hold for this server, or empty.
std::string UnmetRequirements(const bson_t* holder, const std::string& version) {
  bson_t reqs;
  if (!Child(holder, "runOnRequirements", &reqs)) return "";
  std::string why;
  // The entries are alternatives: one entry without a reason against it is enough. An absent or
  // empty list puts no condition on the server, hence the separate flag for having seen an entry
  // at all.
  bool any = false, met = false;
  EachDoc(&reqs, [&](const bson_t* r) {
    any = true;
    // Within an entry the conditions must all hold. A later one that fails overwrites the earlier
    // reason, so the message names just one obstacle.
    std::string reason;
    std::string min = Str(r, "minServerVersion"), max = Str(r, "maxServerVersion");
    if (!min.empty() && VersionParts(version) < VersionParts(min)) reason = "needs server " + min;
    if (!max.empty() && VersionParts(version) > VersionParts(max)) reason = "only for servers up to " + max;
    bson_t topologies;
    if (Child(r, "topologies", &topologies)) {
      // The server under test counts as a "single" topology, so an entry listing only others, such
      // as ["replicaset", "sharded"], does not apply.
      bool single = false;
      bson_iter_t it;
      bson_iter_init(&it, &topologies);
      while (bson_iter_next(&it))
        if (BSON_ITER_HOLDS_UTF8(&it) && std::strcmp(bson_iter_utf8(&it, nullptr), "single") == 0) single = true;
      if (!single) reason = "needs another topology";
    }
    if (Str(r, "serverless") == "require") reason = "needs a serverless deployment";
    bson_iter_t it;
    if (bson_iter_init_find(&it, r, "auth") && BSON_ITER_HOLDS_BOOL(&it) && bson_iter_bool(&it))
      reason = "needs authentication";
    if (Has(r, "serverParameters")) reason = "needs server parameters";
    if (reason.empty()) met = true;
    else why = reason;
  });
  // When no entry fits, the text carries the reason of the last one looked at.
  return any && !met ? "server-version gate (runOnRequirements): " + why : "";
}

// What an operation's "object" name resolves to. For a database entity the collection is empty;
// client holds the id under which the Runner keeps the connection, not the connection itself.
struct Entity {
  std::string kind;  // client, database, collection
  std::string client, database, collection;
};

// The outcome of one operation in a form that does not depend on which libmongoc call made it.
// holder and reply are owned copies, so they stay valid after the driver's reply, cursor and
// collection are destroyed.
struct Result {
  bool ok = true;
  Bson holder;  // {"v": result} when there is a result
  bson_error_t error{};
  Bson reply;   // the server's reply, on errors too
  const bson_value_t* value() const {
    // bson_iter_value returns a pointer into the iterator, so the iterator has to outlive this
    // call. As it is shared per thread, the next value() call on any Result in the same thread
    // overwrites what an earlier pointer refers to: use the value before asking for another.
    static thread_local bson_iter_t it;
    if (!holder) return nullptr;
    return bson_iter_init_find(&it, holder.get(), "v") ? bson_iter_value(&it) : nullptr;
  }
};

// The three setters replace an earlier result and copy their input. Execute relies on both: it
// first lets Write store the raw reply, then overrides it with the value the case expects, and
// frees the reply afterwards.
void SetResult(Result& r, const bson_value_t& v) {
  r.holder.reset(bson_new());
  bson_append_value(r.holder.get(), "v", 1, &v);
}
void SetDocResult(Result& r, const bson_t* doc) {
  r.holder.reset(bson_new());
  BSON_APPEND_DOCUMENT(r.holder.get(), "v", doc);
}
void SetIntResult(Result& r, int64_t n) {
  r.holder.reset(bson_new());
  BSON_APPEND_INT64(r.holder.get(), "v", n);
}

// Runs one case against one server. It keeps a reference to the CaseOutcome, which must outlive
// it, and owns the clients it creates for the file's entities.
class Runner {
 public:
  Runner(std::string uri, CaseOutcome& out) : uri_(std::move(uri)), out_(out) {}
  ~Runner() {
    // Database and collection handles must be gone before their client is, which holds because the
    // methods destroy their handles before returning.
    for (auto& [id, c] : clients_) mongoc_client_destroy(c);
  }

  void Fail(const std::string& msg) { out_.failures.push_back(msg); }

  // The caller owns the client; those stored in clients_ are released by the destructor.
  mongoc_client_t* NewClient() {
    bson_error_t err;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_.c_str(), &err);
    mongoc_client_t* c = mongoc_client_new_from_uri(uri);
    mongoc_uri_destroy(uri);
    // With version 2 of the error API, errors answered by the server carry the domain
    // MONGOC_ERROR_SERVER. CheckError tells server errors from client errors by that domain, so it
    // depends on this call.
    mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
    return c;
  }

  // Must run before RunOperations, which looks its targets up here. Clients go into their own map
  // and not into entities_, so an operation aimed directly at a client is reported as an unknown
  // entity.
  void CreateEntities(const bson_t* file) {
    bson_t list;
    if (!Child(file, "createEntities", &list)) return;
    EachDoc(&list, [&](const bson_t* e) {
      bson_t spec;
      if (Child(e, "client", &spec)) {
        clients_[Str(&spec, "id")] = NewClient();
      } else if (Child(e, "database", &spec)) {
        entities_[Str(&spec, "id")] = {"database", Str(&spec, "client"), Str(&spec, "databaseName"), ""};
      } else if (Child(e, "collection", &spec)) {
        // The database has to come earlier in the list than its collections, since its client and
        // name are copied from here. The reference survives the insertion on the next line because
        // std::map does not move its nodes.
        const Entity& db = entities_[Str(&spec, "database")];
        entities_[Str(&spec, "id")] = {"collection", db.client, db.database, Str(&spec, "collectionName")};
      }
    });
  }

  // Puts the listed collections into their starting state over a client of its own. After a
  // failure it still goes on to the remaining collections, so that all problems are reported
  // together, and returns false so that RunCase runs no operations on wrong data.
  bool LoadInitialData(const bson_t* file) {
    bson_t list;
    if (!Child(file, "initialData", &list)) return true;
    mongoc_client_t* setup = NewClient();
    bool ok = true;
    EachDoc(&list, [&](const bson_t* d) {
      std::string db = Str(d, "databaseName"), coll = Str(d, "collectionName");
      mongoc_collection_t* c = mongoc_client_get_collection(setup, db.c_str(), coll.c_str());
      bson_error_t err;
      // Dropping first keeps leftovers from mixing with the listed documents. Code 26 does not
      // count as a failure here, nor in Execute's dropCollection.
      if (!mongoc_collection_drop(c, &err) && err.code != 26) {
        Fail("initialData: drop " + coll + ": " + err.message);
        ok = false;
      }
      bson_t docs;
      std::vector<const tv::bson::Document*> ptrs;
      // storage owns the copies, as the views from EachDoc end with the callback; ptrs is the
      // plain pointer array that the insert takes. storage must therefore live until the insert
      // has returned.
      std::vector<Bson> storage;
      if (Child(d, "documents", &docs)) EachDoc(&docs, [&](const bson_t* x) { storage.emplace_back(bson_copy(x)); });
      for (auto& s : storage) ptrs.push_back(s.get());
      // With no documents there is nothing to insert, so the collection is created explicitly and
      // exists, empty, when the operations start.
      if (ptrs.empty()) {
        mongoc_database_t* database = mongoc_client_get_database(setup, db.c_str());
        mongoc_collection_t* created = mongoc_database_create_collection(database, coll.c_str(), nullptr, &err);
        if (!created) {
          Fail("initialData: create " + coll + ": " + err.message);
          ok = false;
        } else {
          mongoc_collection_destroy(created);
        }
        mongoc_database_destroy(database);
      } else if (!mongoc_collection_insert_many(c, ptrs.data(), ptrs.size(), nullptr, nullptr, &err)) {
        Fail("initialData: insert into " + coll + ": " + err.message);
        ok = false;
      }
      mongoc_collection_destroy(c);
    });
    mongoc_client_destroy(setup);
    return ok;
  }

  // The option documents that libmongoc takes, from the operation's arguments.
  static Bson Opts(const bson_t* args, std::initializer_list<const char*> keys) {
    // Copies only the named keys that are present. A missing one stays out, leaving the driver's
    // default in force, and an argument not named here never reaches the driver. The result is a
    // valid empty document even when args is null.
    Bson opts(bson_new());
    for (const char* k : keys) {
      bson_iter_t it;
      if (args && bson_iter_init_find(&it, args, k)) bson_append_value(opts.get(), k, -1, bson_iter_value(&it));
    }
    return opts;
  }

  // Takes ownership of the cursor, reads it to the end and stores the documents as one array under
  // "v", so a cursor over nothing gives an empty array rather than no result.
  void Cursor(mongoc_cursor_t* cursor, Result& r) {
    const bson_t* doc;
    bson_t arr;
    r.holder.reset(bson_new());
    bson_append_array_begin(r.holder.get(), "v", 1, &arr);
    int i = 0;
    while (mongoc_cursor_next(cursor, &doc)) {
      // BSON arrays are documents whose keys are the decimal positions, so these have to be
      // written by hand: "0", "1", "2".
      std::string key = std::to_string(i++);
      bson_append_document(&arr, key.c_str(), -1, doc);
    }
    bson_append_array_end(r.holder.get(), &arr);
    const bson_t* reply = nullptr;
    // mongoc_cursor_next returns false both at the end and on an error, so only this check after
    // the loop tells them apart. The reply belongs to the cursor and has to be copied before the
    // cursor is destroyed.
    if (mongoc_cursor_error_document(cursor, &r.error, &reply)) {
      r.ok = false;
      if (reply) r.reply.reset(bson_copy(reply));
    }
    mongoc_cursor_destroy(cursor);
  }

  // Records status, error and a copy of the reply, which the caller still has to destroy. On
  // success the whole reply also becomes the result, which is what insertOne, the updates and the
  // deletes are compared by; on failure no result is set.
  void Write(bool ok, bson_t* reply, bson_error_t& err, Result& r) {
    r.ok = ok;
    r.error = err;
    r.reply.reset(bson_copy(reply));
    if (ok) SetDocResult(r, reply);
  }

  // Renames the counters of a libmongoc reply to the names the case files use for bulk results. An
  // absent counter counts as 0.
  static Bson BulkShape(const bson_t* reply, bool from_insert_many) {
    auto count = [&](const char* key) -> int64_t {
      bson_iter_t it;
      return bson_iter_init_find(&it, reply, key) ? bson_iter_as_int64(&it) : 0;
    };
    Bson out(bson_new());
    // The insert_many reply already uses insertedCount and knows no other kind of write, so the
    // remaining fields are filled in as zero and an empty document.
    if (from_insert_many) {
      BSON_APPEND_INT64(out.get(), "insertedCount", count("insertedCount"));
      BSON_APPEND_INT64(out.get(), "matchedCount", 0);
      BSON_APPEND_INT64(out.get(), "modifiedCount", 0);
      BSON_APPEND_INT64(out.get(), "deletedCount", 0);
      BSON_APPEND_INT64(out.get(), "upsertedCount", 0);
      bson_t empty;
      bson_append_document_begin(out.get(), "upsertedIds", -1, &empty);
      bson_append_document_end(out.get(), &empty);
      return out;
    }
    BSON_APPEND_INT64(out.get(), "insertedCount", count("nInserted"));
    BSON_APPEND_INT64(out.get(), "matchedCount", count("nMatched"));
    BSON_APPEND_INT64(out.get(), "modifiedCount", count("nModified"));
    BSON_APPEND_INT64(out.get(), "deletedCount", count("nRemoved"));
    BSON_APPEND_INT64(out.get(), "upsertedCount", count("nUpserted"));
    bson_t ids;
    bson_append_document_begin(out.get(), "upsertedIds", -1, &ids);
    // Turns the list of upserts into a document keyed by request position: [{index: 2, _id: 5}]
    // becomes {"2": 5}.
    bson_t upserted;
    if (Child(reply, "upserted", &upserted))
      EachDoc(&upserted, [&](const bson_t* u) {
        bson_iter_t idx, id;
        if (bson_iter_init_find(&idx, u, "index") && bson_iter_init_find(&id, u, "_id")) {
          std::string k = std::to_string(bson_iter_as_int64(&idx));
          bson_append_value(&ids, k.c_str(), -1, bson_iter_value(&id));
        }
      });
    bson_append_document_end(out.get(), &ids);
    return out;
  }

  // Maps an operation name to the libmongoc call for it. Failures, unknown names among them, come
  // back in the Result instead of being reported here, because the case may expect an error. The
  // branches fall through to a common end that frees the collection handle, so one that returned
  // early would leak it.
  Result Execute(const std::string& name, const Entity& target, const bson_t* args) {
    Result r;
    mongoc_client_t* client = clients_[target.client];
    bson_t empty = BSON_INITIALIZER;
    bson_t filter, doc, pipeline;
    if (!args) args = &empty;
    // A missing filter becomes an empty one, which matches all documents.
    if (!Child(args, "filter", &filter)) bson_init(&filter);
    bson_error_t err{};
    bson_t reply;
    if (target.kind == "database") {
      mongoc_database_t* db = mongoc_client_get_database(client, target.database.c_str());
      if (name == "aggregate") {
        Child(args, "pipeline", &pipeline);
        Bson opts = Opts(args, {"allowDiskUse", "batchSize"});
        Cursor(mongoc_database_aggregate(db, &pipeline, opts.get(), nullptr), r);
      } else if (name == "createCollection") {
        Bson opts = Opts(args, {"viewOn", "pipeline"});
        mongoc_collection_t* c = mongoc_database_create_collection(db, Str(args, "collection").c_str(), opts.get(), &err);
        r.ok = c != nullptr;
        r.error = err;
        if (c) mongoc_collection_destroy(c);
      } else if (name == "dropCollection") {
        mongoc_collection_t* c = mongoc_database_get_collection(db, Str(args, "collection").c_str());
        r.ok = mongoc_collection_drop(c, &err) || err.code == 26;
        r.error = err;
        mongoc_collection_destroy(c);
      } else {
        // The name is reported as an ordinary failed operation, so a case using something
        // unsupported fails visibly instead of passing unnoticed.
        r.ok = false;
        bson_set_error(&r.error, 0, 0, "the runner does not know database operation %s", name.c_str());
      }
      mongoc_database_destroy(db);
      return r;
    }
    mongoc_collection_t* coll =
        mongoc_client_get_collection(client, target.database.c_str(), target.collection.c_str());
    if (name == "find" || name == "findOne") {
      Bson opts = Opts(args, {"sort", "skip", "limit", "batchSize", "projection"});
      if (name == "findOne") BSON_APPEND_INT64(opts.get(), "limit", 1);
      Cursor(mongoc_collection_find_with_opts(coll, &filter, opts.get(), nullptr), r);
      // The cursor yields an array, but a single document is expected: [{x: 1}] becomes {x: 1},
      // and an empty array becomes null. arr is a view into r.holder, so the new document must be
      // complete before the holder is replaced.
      if (name == "findOne" && r.ok) {
        bson_t arr;
        Child(r.holder.get(), "v", &arr);
        bson_iter_t it;
        Bson one(bson_new());
        if (bson_iter_init(&it, &arr) && bson_iter_next(&it)) bson_append_value(one.get(), "v", 1, bson_iter_value(&it));
        else BSON_APPEND_NULL(one.get(), "v");
        r.holder = std::move(one);
      }
    } else if (name == "aggregate") {
      Child(args, "pipeline", &pipeline);
      Bson opts = Opts(args, {"allowDiskUse", "batchSize"});
      Cursor(mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &pipeline, opts.get(), nullptr), r);
    } else if (name == "countDocuments") {
      Bson opts = Opts(args, {"skip", "limit"});
      int64_t n = mongoc_collection_count_documents(coll, &filter, opts.get(), nullptr, &reply, &err);
      // These calls signal failure with a negative count, so 0 is a valid answer. Write would
      // leave the reply as the result, hence the number set after it.
      Write(n >= 0, &reply, err, r);
      bson_destroy(&reply);
      if (n >= 0) SetIntResult(r, n);
    } else if (name == "count") {
      bson_iter_t it;
      int64_t skip = bson_iter_init_find(&it, args, "skip") ? bson_iter_as_int64(&it) : 0;
      int64_t limit = bson_iter_init_find(&it, args, "limit") ? bson_iter_as_int64(&it) : 0;
      // The legacy count is what this case is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      int64_t n = mongoc_collection_count_with_opts(coll, MONGOC_QUERY_NONE, &filter, skip, limit, nullptr, nullptr, &err);
#pragma GCC diagnostic pop
      // This call is given no reply to fill, so r.reply stays null and Write is not used.
      r.ok = n >= 0;
      r.error = err;
      if (n >= 0) SetIntResult(r, n);
    } else if (name == "estimatedDocumentCount") {
      Bson opts = Opts(args, {"maxTimeMS"});
      int64_t n = mongoc_collection_estimated_document_count(coll, opts.get(), nullptr, &reply, &err);
      Write(n >= 0, &reply, err, r);
      bson_destroy(&reply);
      if (n >= 0) SetIntResult(r, n);
    } else if (name == "distinct") {
      // Sent as a raw command, in which the command name has to be the first key. The array of
      // values is then lifted out of the reply, and copied before the reply is destroyed.
      Bson cmd(BCON_NEW("distinct", BCON_UTF8(target.collection.c_str()), "key",
                        BCON_UTF8(Str(args, "fieldName").c_str()), "query", BCON_DOCUMENT(&filter)));
      bool ok = mongoc_collection_read_command_with_opts(coll, cmd.get(), nullptr, nullptr, &reply, &err);
      Write(ok, &reply, err, r);
      bson_iter_t it;
      if (ok && bson_iter_init_find(&it, &reply, "values")) SetResult(r, *bson_iter_value(&it));
      bson_destroy(&reply);
    } else if (name == "insertOne") {
      Child(args, "document", &doc);
      bool ok = mongoc_collection_insert_one(coll, &doc, nullptr, &reply, &err);
      Write(ok, &reply, err, r);
      bson_destroy(&reply);
    } else if (name == "insertMany") {
      bson_t docs;
      Child(args, "documents", &docs);
      std::vector<Bson> storage;
      EachDoc(&docs, [&](const bson_t* d) { storage.emplace_back(bson_copy(d)); });
      std::vector<const tv::bson::Document*> ptrs;
      for (auto& s : storage) ptrs.push_back(s.get());
      Bson opts = Opts(args, {"ordered"});
      bool ok = mongoc_collection_insert_many(coll, ptrs.data(), ptrs.size(), opts.get(), &reply, &err);
      Write(ok, &reply, err, r);
      // The shaped counts are set on failure too, unlike in Write: an expected error can come with
      // an expectResult saying how many documents went in before it, and CheckError compares that.
      Bson shaped = BulkShape(&reply, true);
      SetDocResult(r, shaped.get());
      bson_destroy(&reply);
    } else if (name == "updateOne" || name == "updateMany" || name == "replaceOne") {
      Child(args, name == "replaceOne" ? "replacement" : "update", &doc);
      Bson opts = Opts(args, {"upsert"});
      bool ok = name == "updateOne"    ? mongoc_collection_update_one(coll, &filter, &doc, opts.get(), &reply, &err)
                : name == "updateMany" ? mongoc_collection_update_many(coll, &filter, &doc, opts.get(), &reply, &err)
                                       : mongoc_collection_replace_one(coll, &filter, &doc, opts.get(), &reply, &err);
      Write(ok, &reply, err, r);
      bson_destroy(&reply);
    } else if (name == "deleteOne" || name == "deleteMany") {
      bool ok = name == "deleteOne" ? mongoc_collection_delete_one(coll, &filter, nullptr, &reply, &err)
                                    : mongoc_collection_delete_many(coll, &filter, nullptr, &reply, &err);
      Write(ok, &reply, err, r);
      bson_destroy(&reply);
    } else if (name == "findOneAndUpdate" || name == "findOneAndReplace" || name == "findOneAndDelete") {
      mongoc_find_and_modify_opts_t* fam = mongoc_find_and_modify_opts_new();
      bson_t sort, projection;
      // sort and projection are views into args, and stay valid here because args outlives the
      // call.
      if (Child(args, "sort", &sort)) mongoc_find_and_modify_opts_set_sort(fam, &sort);
      if (Child(args, "projection", &projection)) mongoc_find_and_modify_opts_set_fields(fam, &projection);
      int flags = MONGOC_FIND_AND_MODIFY_NONE;
      bson_iter_t it;
      // Without RETURN_NEW the server answers with the document as it was before the change, which
      // suits a returnDocument other than "After".
      if (bson_iter_init_find(&it, args, "upsert") && bson_iter_as_bool(&it)) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
      if (Str(args, "returnDocument") == "After") flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
      if (name == "findOneAndDelete") flags |= MONGOC_FIND_AND_MODIFY_REMOVE;
      mongoc_find_and_modify_opts_set_flags(fam, static_cast<mongoc_find_and_modify_flags_t>(flags));
      if (name != "findOneAndDelete" && Child(args, name == "findOneAndUpdate" ? "update" : "replacement", &doc))
        mongoc_find_and_modify_opts_set_update(fam, &doc);
      bool ok = mongoc_collection_find_and_modify_with_opts(coll, &filter, fam, &reply, &err);
      mongoc_find_and_modify_opts_destroy(fam);
      Write(ok, &reply, err, r);
      // The case expects the document itself, not the command reply around it. The copy has to be
      // made before the reply is destroyed.
      if (ok && bson_iter_init_find(&it, &reply, "value")) SetResult(r, *bson_iter_value(&it));
      bson_destroy(&reply);
    } else if (name == "bulkWrite") {
      Bson opts = Opts(args, {"ordered"});
      mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(coll, opts.get());
      bson_t requests;
      Child(args, "requests", &requests);
      // Stays true only if all requests were accepted. The call stands to the left of && in the
      // lines below, so later requests are still handed over after one was refused.
      bool built = true;
      EachDoc(&requests, [&](const bson_t* req) {
        bson_t spec, f, d;
        bool upsert = false;
        // Tests for a request kind and, when it is there, fills spec, f and upsert as a side
        // effect. In the chains of || below, evaluation stops at the first match, so the three
        // belong to the kind that was found.
        auto read = [&](const char* kind) {
          if (!Child(req, kind, &spec)) return false;
          if (!Child(&spec, "filter", &f)) bson_init(&f);
          bson_iter_t it;
          upsert = bson_iter_init_find(&it, &spec, "upsert") && bson_iter_as_bool(&it);
          return true;
        };
        Bson o(bson_new());
        bson_error_t e;
        if (read("insertOne")) {
          Child(&spec, "document", &d);
          built = mongoc_bulk_operation_insert_with_opts(bulk, &d, nullptr, &e) && built;
        } else if (read("updateOne") || read("updateMany") || read("replaceOne")) {
          if (upsert) BSON_APPEND_BOOL(o.get(), "upsert", true);
          if (Has(req, "replaceOne")) {
            Child(&spec, "replacement", &d);
            built = mongoc_bulk_operation_replace_one_with_opts(bulk, &f, &d, o.get(), &e) && built;
          } else {
            Child(&spec, "update", &d);
            built = (Has(req, "updateOne") ? mongoc_bulk_operation_update_one_with_opts(bulk, &f, &d, o.get(), &e)
                                          : mongoc_bulk_operation_update_many_with_opts(bulk, &f, &d, o.get(), &e)) &&
                    built;
          }
        } else if (read("deleteOne")) {
          built = mongoc_bulk_operation_remove_one_with_opts(bulk, &f, nullptr, &e) && built;
        } else if (read("deleteMany")) {
          built = mongoc_bulk_operation_remove_many_with_opts(bulk, &f, nullptr, &e) && built;
        }
      });
      // Execute returns a non-zero server id on success and 0 on failure. If a request was refused
      // nothing is sent, and the reply is initialised by hand because Write, BulkShape and
      // bson_destroy all need a valid document.
      uint32_t ok = built ? mongoc_bulk_operation_execute(bulk, &reply, &err) : 0;
      if (!built) bson_init(&reply);
      Write(ok != 0, &reply, err, r);
      Bson shaped = BulkShape(&reply, false);
      // As with insertMany, the counts are kept on failure as well, while r.reply still holds the
      // raw reply.
      SetDocResult(r, shaped.get());
      bson_destroy(&reply);
      mongoc_bulk_operation_destroy(bulk);
    } else {
      r.ok = false;
      bson_set_error(&r.error, 0, 0, "the runner does not know collection operation %s", name.c_str());
    }
    mongoc_collection_destroy(coll);
    return r;
  }

  // Checks the fields present in expectError one by one, without stopping at the first mismatch.
  // Only an operation that succeeded ends the check at once, as there is no error to look at.
  void CheckError(const std::string& where, const bson_t* expect, const Result& r) {
    if (r.ok) {
      Fail(where + ": expected an error, the operation succeeded");
      return;
    }
    bool server = r.error.domain == MONGOC_ERROR_SERVER || r.error.domain == MONGOC_ERROR_WRITE_CONCERN_ERROR;
    bson_iter_t it;
    // Equal values mean a contradiction: isClientError true with a server error, or false with a
    // client error. If the field is absent, both kinds are accepted.
    if (bson_iter_init_find(&it, expect, "isClientError") && bson_iter_as_bool(&it) == server)
      Fail(where + ": expected a " + (server ? "client" : "server") + " error, got: " + r.error.message);
    if (bson_iter_init_find(&it, expect, "errorCode") && bson_iter_as_int64(&it) != r.error.code)
      Fail(where + ": error code " + std::to_string(r.error.code) + ", expected " +
           std::to_string(bson_iter_as_int64(&it)) + ": " + r.error.message);
    std::string contains = Str(expect, "errorContains");
    if (!contains.empty()) {
      std::string msg = r.error.message, want = contains;
      // The text is compared without regard to case, while the failure message quotes both strings
      // in their original spelling.
      std::transform(msg.begin(), msg.end(), msg.begin(), ::tolower);
      std::transform(want.begin(), want.end(), want.begin(), ::tolower);
      if (msg.find(want) == std::string::npos) Fail(where + ": error \"" + r.error.message + "\" lacks \"" + contains + "\"");
    }
    std::string code_name = Str(expect, "errorCodeName");
    if (!code_name.empty() && (!r.reply || Str(r.reply.get(), "codeName") != code_name))
      Fail(where + ": expected code name " + code_name + " in " + (r.reply ? Json(r.reply.get()) : "no reply"));
    // A failed bulk write can still have done part of its work, and the counts of that part are
    // compared here.
    if (bson_iter_init_find(&it, expect, "expectResult")) {
      std::string m = MatchValue(*bson_iter_value(&it), r.value(), true, "result");
      if (!m.empty()) Fail(where + ": " + m);
    }
  }

  // Runs the operations in file order, since later ones see what earlier ones wrote. A failed
  // operation is recorded and the rest still run; the position in "operation 0 (find)" starts at
  // zero.
  void RunOperations(const bson_t* test) {
    bson_t ops;
    if (!Child(test, "operations", &ops)) return;
    int i = 0;
    EachDoc(&ops, [&](const bson_t* op) {
      std::string name = Str(op, "name"), object = Str(op, "object");
      std::string where = "operation " + std::to_string(i++) + " (" + name + ")";
      auto found = entities_.find(object);
      if (found == entities_.end()) {
        Fail(where + ": unknown entity " + object);
        return;
      }
      bson_t args;
      bool has_args = Child(op, "arguments", &args);
      Result r = Execute(name, found->second, has_args ? &args : nullptr);
      bson_t expect_error;
      bson_iter_t it;
      // An expected error settles the operation: CheckError also handles its expectResult, so the
      // checks for success below must not run.
      if (Child(op, "expectError", &expect_error)) {
        CheckError(where, &expect_error, r);
        return;
      }
      if (!r.ok) {
        Fail(where + ": " + r.error.message + (r.reply ? " reply " + Json(r.reply.get()) : ""));
        return;
      }
      if (const bson_value_t* expected = Value(op, "expectResult", &it)) {
        std::string m = MatchValue(*expected, r.value(), true, "result");
        if (!m.empty()) Fail(where + ": " + m + "; actual " + (r.value() ? Json(*r.value()) : "none"));
      }
    });
  }

  // Reads the listed collections back through a client of its own and compares their whole
  // content.
  void CheckOutcome(const bson_t* test) {
    bson_t list;
    if (!Child(test, "outcome", &list)) return;
    mongoc_client_t* reader = NewClient();
    EachDoc(&list, [&](const bson_t* o) {
      std::string db = Str(o, "databaseName"), coll = Str(o, "collectionName");
      mongoc_collection_t* c = mongoc_client_get_collection(reader, db.c_str(), coll.c_str());
      Bson filter(bson_new());
      // The order of an unsorted find is not guaranteed, so sorting by _id makes the array
      // comparable position by position.
      Bson opts(BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}"));
      Result r;
      Cursor(mongoc_collection_find_with_opts(c, filter.get(), opts.get(), nullptr), r);
      bson_iter_t it;
      const bson_value_t* expected = Value(o, "documents", &it);
      if (!r.ok) {
        Fail("outcome " + coll + ": " + r.error.message);
      } else if (expected) {
        std::string m = MatchValue(*expected, r.value(), false, "outcome " + coll);
        if (!m.empty()) Fail(m + "; actual " + Json(*r.value()));
      }
      mongoc_collection_destroy(c);
    });
    mongoc_client_destroy(reader);
  }

 private:
  std::string uri_;
  CaseOutcome& out_;
  std::map<std::string, mongoc_client_t*> clients_;
  std::map<std::string, Entity> entities_;
};

// Cases that test what the driver does rather than what the server answers,
// by file and description.
struct DriverSideCase {
  const char* file;
  const char* description;
  const char* reason;
};
// Entries match on the exact file name and description. If either changes in the case files, the
// entry no longer applies and the case runs again.
constexpr DriverSideCase kDriverSide[] = {
    {"aggregate.json", "aggregate with a string comment",
     "the comment option is only observable through command monitoring"},
    {"aggregate.json", "aggregate with a document comment",
     "the comment option is only observable through command monitoring"},
    {"aggregate.json", "aggregate with comment sets comment on getMore",
     "the comment option is only observable through command monitoring"},
    {"estimatedDocumentCount.json", "estimatedDocumentCount errors correctly--command error",
     "injects the failure with the test-only configureFailPoint command"},
    {"estimatedDocumentCount.json", "estimatedDocumentCount errors correctly--socket error",
     "injects the failure with the test-only configureFailPoint command"},
};

std::string DriverSideReason(const std::string& file, const bson_t* test) {
  std::string name = std::filesystem::path(file).filename().string(), description = Str(test, "description");
  for (const auto& c : kDriverSide)
    if (name == c.file && description == c.description) return std::string("driver-side: ") + c.reason;
  return "";
}

// GoogleTest allows only letters, digits and underscores in parameter names. "find, sorted"
// becomes "find__sorted". Different descriptions can end up alike, which is why ListCases also
// puts the index into the name.
std::string SafeName(const std::string& s) {
  std::string out;
  // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (char c : s) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

}  // namespace

// Never returns an error: a folder or file that cannot be read becomes a case with index -1 and a
// problem text, so it shows up as a test instead of silently shortening the list.
std::vector<CaseRef> ListCases(const std::string& folder) {
  std::vector<CaseRef> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    // The conformance test compares against the name "MissingFolder" to decide whether to skip, so
    // the two must stay the same.
    out.push_back({"", -1, "MissingFolder", "the CRUD test folder " + folder + " does not exist"});
    return out;
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".json") files.push_back(e.path().string());
  // Directory iteration has no defined order; sorting keeps the order of the tests the same from
  // run to run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string err;
    Bson doc = ReadFile(f, &err);
    std::string stem = SafeName(std::filesystem::path(f).stem().string());
    if (!doc) {
      out.push_back({f, -1, stem + "_unreadable", "cannot read " + f + ": " + err});
      continue;
    }
    bson_t tests;
    // A JSON file without a "tests" array contributes no cases and is not an error.
    if (!Child(doc.get(), "tests", &tests)) continue;
    int i = 0;
    EachDoc(&tests, [&](const bson_t* t) {
      out.push_back({f, i, stem + "_" + std::to_string(i) + "_" + SafeName(Str(t, "description")), ""});
      ++i;
    });
  }
  return out;
}

// Skips are decided before a Runner exists, so a skipped case opens no connection and changes no
// data.
CaseOutcome RunCase(const CaseRef& ref, const std::string& uri, const std::string& server_version) {
  CaseOutcome out;
  std::string err;
  Bson file = ReadFile(ref.file, &err);
  if (!file) {
    out.failures.push_back("cannot read " + ref.file + ": " + err);
    return out;
  }
  bson_t tests;
  Child(file.get(), "tests", &tests);
  // A copy: a static bson_t must not be copied by value.
  Bson owned;
  int i = 0;
  // Copies the document at ref.index, counting as ListCases did. It stays empty if the file now
  // has fewer cases than when it was listed.
  EachDoc(&tests, [&](const bson_t* t) {
    if (i++ == ref.index) owned.reset(bson_copy(t));
  });
  if (!owned) {
    out.failures.push_back("case " + std::to_string(ref.index) + " is gone from " + ref.file);
    return out;
  }
  // The requirements of the file apply to all its cases and come first; those of the test itself
  // are looked at only if the file's hold.
  std::string why = UnmetRequirements(file.get(), server_version);
  const bson_t* test = owned.get();
  if (why.empty()) why = UnmetRequirements(test, server_version);
  if (why.empty()) why = DriverSideReason(ref.file, test);
  // A skipReason in the test takes precedence over a reason found above, so the report shows the
  // file's own words.
  if (Has(test, "skipReason")) why = "the file skips it: " + Str(test, "skipReason");
  if (!why.empty()) {
    out.skipped = true;
    out.skip_reason = why;
    return out;
  }
  // The order is fixed: operations resolve their targets through the entities and act on the
  // initial data, and the outcome is what they leave behind. If loading fails, its failures are
  // already in out and the rest would only produce misleading ones.
  Runner runner(uri, out);
  runner.CreateEntities(file.get());
  if (!runner.LoadInitialData(file.get())) return out;
  runner.RunOperations(test);
  runner.CheckOutcome(test);
  return out;
}

}  // namespace docstore::conformance
