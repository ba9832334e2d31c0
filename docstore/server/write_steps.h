#pragma once
// The steps the write commands share: their statements, a document made
// ready for insertion, an update compiled from a statement, and the
// writeErrors of the reply.
#include "docstore/engine/engine.h"
#include "docstore/storage/document_store.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace docstore::server {

struct WriteError {
  size_t index;
  Error error;
};

void AppendWriteErrors(bson_t* reply, const std::vector<WriteError>& errors);

// The documents of an array field (documents, updates, deletes), as the
// bytes of each inside cmd.
Result<std::vector<std::span<const uint8_t>>> StatementBytes(const bson_t* cmd, const std::string& command,
                                                            const char* field);

// _id first (generated when missing), as MongoDB stores documents.
Result<Doc> PrepareForInsert(const bson_t* doc);
// The collection, created when missing; its names checked first.
Result<const storage::CollectionInfo*> WritableCollection(storage::DocumentStore& store, const std::string& db,
                                                          const std::string& name);
// Inserts the document an upsert builds and leaves it in *inserted.
Result<void> InsertUpserted(storage::DocumentStore& store, const storage::CollectionInfo& coll, const bson_t* filter,
                            const Update& update, Doc* inserted);
// The document's _id under `key`, when it has one.
void AppendId(bson_t* out, const char* key, const bson_t* doc);

// The statement's "u"; label names the field in errors: "update.updates.u" or "findAndModify.update".
Result<Update> CompileUpdate(const bson_t* stmt, const std::string& label = "update.updates.u");
Result<void> RefuseArrayFilters(const bson_t* stmt);
// A document an update made is refused past the size a stored one may have.
Result<void> CheckUpdatedSize(const bson_t* doc);
bool SameBytes(const bson_t* a, const bson_t* b);

}  // namespace docstore::server
