#pragma once
// Commands that read or write the store. Each runs on the storage thread as
// a plain function from the command to its reply.
#include "docstore/engine/engine.h"
#include "docstore/server/cursor_registry.h"
#include "docstore/storage/document_store.h"

#include <string>

namespace docstore::server {

struct CommandRequest {
  std::string db;
  std::string name;  // command name as sent, e.g. "find"
  const bson_t* cmd = nullptr;
};

using StorageCommand = Result<Doc> (*)(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);

// query_commands.cpp
Result<Doc> RunFind(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunCount(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDistinct(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunAggregate(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);

// write_commands.cpp
Result<Doc> RunInsert(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunUpdate(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDelete(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunFindAndModify(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);

// catalog_commands.cpp
Result<Doc> RunCreate(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDrop(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunCreateIndexes(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunListIndexes(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDropIndexes(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunListCollections(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunListDatabases(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDropDatabase(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);

// Cursor commands need no storage: the results are already in memory.
Result<Doc> RunGetMore(CursorRegistry&, const CommandRequest&);
Result<Doc> RunKillCursors(CursorRegistry&, const CommandRequest&);

}  // namespace docstore::server
