/*
 * Supplies the steps that write commands are put together from: reading statements, compiling
 * updates, preparing documents for storage and reporting errors. An insert goes from
 * StatementBytes through PrepareForInsert to the store; an upsert takes the compiled update
 * through InsertUpserted, which ends in the same preparation. Nothing here begins, commits or
 * rolls back a transaction, so the functions that take a store rely on the caller for that and
 * hand failures back to it.
 */
#include "docstore/server/write_steps.h"

#include "docstore/server/command_args.h"
#include "docstore/server/wire_message.h"
#include "docstore/storage/error_codes.h"

#include <cstring>

namespace docstore::server {

using codes::Failure;
using storage::CollectionInfo;
using storage::DocumentStore;

// The limit is inclusive: 16777216 bytes pass, one more is refused.
Result<void> CheckUpdatedSize(const bson_t* doc) {
  if (doc->len <= static_cast<uint32_t>(kMaxBsonObjectSize)) return {};
  return Failure(codes::kUpdatedDocumentTooLarge, "Resulting document after update is larger than " +
                                                      std::to_string(kMaxBsonObjectSize));
}

// Lengths are compared first, so memcmp never reads past the shorter document. Field order counts:
// {a: 1, b: 2} and {b: 2, a: 1} are different here.
bool SameBytes(const bson_t* a, const bson_t* b) {
  return a->len == b->len && std::memcmp(bson_get_data(a), bson_get_data(b), a->len) == 0;
}

// Returns a new document that has exactly one _id, as its first field. {x: 1} gets a generated _id
// in front, and {x: 1, _id: 5} becomes {_id: 5, x: 1}.
Result<Doc> PrepareForInsert(const bson_t* doc) {
  if (doc->len > static_cast<uint32_t>(kMaxBsonObjectSize)) {
    return Failure(codes::kBSONObjectTooLarge, "object to insert too large. size in bytes: " +
                                                   std::to_string(doc->len) + ", max size: " +
                                                   std::to_string(kMaxBsonObjectSize));
  }
  bson_iter_t it;
  // The lookup finds the first _id, which is also the one kept when there are several, so checking
  // its type is enough.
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
    // first is cleared in the loop header, which continue also passes through, so it is true for
    // the very first field only.
    for (bool first = true; bson_iter_next(&scan); first = false) {
      if (std::strcmp(bson_iter_key(&scan), "_id") != 0) continue;
      if (first) id_first = true;
      else id_again = true;
    }
  }
  if (id_first && !id_again) return Doc(bson_copy(doc));
  Doc out = NewDoc();
  // With duplicates the first one wins: {_id: 1, x: 2, _id: 3} is stored as {_id: 1, x: 2}.
  if (bson_iter_init_find(&it, doc, "_id")) {
    bson_append_iter(out.get(), "_id", 3, &it);
  } else {
    bson_oid_t oid;
    // A null context makes libbson use its default one.
    bson_oid_init(&oid, nullptr);
    bson_append_oid(out.get(), "_id", 3, &oid);
  }
  // Leaves out every _id of the source, so the one appended above stays the only one.
  bson_copy_to_excluding_noinit(doc, out.get(), "_id", nullptr);
  return out;
}

Result<const CollectionInfo*> WritableCollection(DocumentStore& store, const std::string& db, const std::string& name) {
  // Checked before the store is asked, so a bad name never gets as far as creating a collection.
  DOCSTORE_CHECK(CheckNames(db, name));
  return store.CreateCollection(db, name);
}

void AppendWriteErrors(bson_t* reply, const std::vector<WriteError>& errors) {
  // Without errors the field is absent altogether, not an empty array.
  if (errors.empty()) return;
  bson_t arr;
  bson_append_array_begin(reply, "writeErrors", -1, &arr);
  for (size_t i = 0; i < errors.size(); ++i) {
    std::string key = std::to_string(i);
    bson_t e;
    bson_append_document_begin(&arr, key.c_str(), -1, &e);
    // The key counts the errors, while index is the position in the request: if only document 3
    // was refused, the entry has key "0" and index 3.
    bson_append_int32(&e, "index", -1, static_cast<int32_t>(errors[i].index));
    bson_append_int32(&e, "code", -1, errors[i].error.code);
    bson_append_utf8(&e, "codeName", -1, errors[i].error.code_name.c_str(), -1);
    bson_append_utf8(&e, "errmsg", -1, errors[i].error.message.c_str(), -1);
    bson_append_document_end(&arr, &e);
  }
  bson_append_array_end(reply, &arr);
}

Result<std::vector<std::span<const uint8_t>>> StatementBytes(const bson_t* cmd, const std::string& command,
                                                            const char* field) {
  bson_iter_t top, it;
  // One test covers a missing field, a wrong type and an unreadable array. The branch then calls
  // ArrayField to tell them apart: it fails for a wrong type, and otherwise its result separates
  // unreadable from missing.
  if (!bson_iter_init_find(&top, cmd, field) || !BSON_ITER_HOLDS_ARRAY(&top) || !bson_iter_recurse(&top, &it)) {
    DOCSTORE_TRY(arr, ArrayField(cmd, command, field));  // says what is wrong with it
    if (arr) return Failure(codes::kInternalError, "BSON field '" + command + "." + field + "' cannot be read");
    return Failure(codes::kFailedToParse, "BSON field '" + command + "." + field + "' is missing but a required field");
  }
  std::vector<std::span<const uint8_t>> out;
  while (bson_iter_next(&it)) {
    // A single element of the wrong type refuses the whole list, and the message names its index
    // through the array key.
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) {
      return Failure(codes::kTypeMismatch, "BSON field '" + command + "." + field + "." + bson_iter_key(&it) +
                                               "' is the wrong type, expected type 'object'");
    }
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    // Only a view into cmd's buffer, so the result must not be used after cmd is gone.
    out.emplace_back(data, len);
  }
  return out;
}

// Builds the new document from the filter's seed, applies the update in its upsert mode (the true
// argument), and sends the result through the same preparation as a plain insert. inserted is
// assigned only after the store has accepted the document, so it is unchanged on failure.
Result<void> InsertUpserted(DocumentStore& store, const CollectionInfo& coll, const bson_t* filter,
                            const Update& update, Doc* inserted) {
  DOCSTORE_TRY(seed, UpsertSeed(filter));
  DOCSTORE_TRY(applied, update.Apply(seed.get(), true));
  DOCSTORE_TRY(ready, PrepareForInsert(applied.get()));
  DOCSTORE_CHECK(store.Insert(coll, ready.get()));
  *inserted = std::move(ready);
  return {};
}

// Copies the _id with its BSON type under another key; a document without one adds nothing.
void AppendId(bson_t* out, const char* key, const bson_t* doc) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "_id")) bson_append_iter(out, key, -1, &it);
}

// The update must be under "u"; label only names the field in error messages. That is why
// findAndModify wraps its "update" field before calling this.
Result<Update> CompileUpdate(const bson_t* stmt, const std::string& label) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, stmt, "u")) {
    return Failure(codes::kFailedToParse, "BSON field '" + label + "' is missing but a required field");
  }
  // Tested ahead of the general type check, so a pipeline gets its own message instead of a type
  // mismatch.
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
  // Presence alone is enough, even an empty array. Ignoring the field could change other array
  // elements than the client asked for.
  if (bson_iter_init_find(&it, stmt, "arrayFilters")) {
    return Failure(codes::kBadValue, "arrayFilters are not supported; update whole arrays or use $push/$pull");
  }
  return {};
}

}  // namespace docstore::server
