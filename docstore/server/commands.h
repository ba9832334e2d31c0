#pragma once
// Commands that read or write the store. Each runs on the storage thread as
// a plain function from the command to its reply.
#include "docstore/engine/engine.h"
#include "docstore/server/cursor_registry.h"
#include "docstore/storage/document_store.h"
#include "docstore/storage/snapshot_connections.h"

#include <functional>
#include <optional>
#include <string>

namespace docstore::server {

// The rest of a write too long for one turn of the storage thread: called
// again, after the writes queued meanwhile, until it gives the reply
// (RunOnStore, command_router.h, runs it so).
using WriteRest = std::move_only_function<std::optional<Result<Doc>>(storage::DocumentStore&)>;

struct CommandRequest {
  std::string db;
  std::string name;  // command name as sent, e.g. "find"
  const bson_t* cmd = nullptr;
  // Where a write that goes on in turns leaves its rest (storage thread only).
  WriteRest* rest = nullptr;
};

// Writes run on the storage thread against the writer.
using StorageCommand = Result<Doc> (*)(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
// Reads run on a reader thread against a snapshot of their own, which a
// cursor they open may keep (moving it out).
using Snapshot = std::unique_ptr<storage::ReadSnapshot>;
using ReadCommand = Result<Doc> (*)(Snapshot&, CursorRegistry&, const CommandRequest&);

// query_commands.cpp
Result<Doc> RunFind(Snapshot&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunCount(Snapshot&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDistinct(Snapshot&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunAggregate(Snapshot&, CursorRegistry&, const CommandRequest&);

// write_commands.cpp
Result<Doc> RunInsert(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunFindAndModify(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
// multi_write.cpp: statement by statement, a long one in turns (WriteRest)
Result<Doc> RunUpdate(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDelete(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);

// catalog_commands.cpp
Result<Doc> RunCreate(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDrop(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunCreateIndexes(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunListIndexes(Snapshot&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDropIndexes(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunListCollections(Snapshot&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunListDatabases(Snapshot&, CursorRegistry&, const CommandRequest&);
Result<Doc> RunDropDatabase(storage::DocumentStore&, CursorRegistry&, const CommandRequest&);

// getMore's arguments; the batch itself comes from the cursor's lease.
struct GetMoreArgs {
  int64_t id = 0;
  std::string ns;
  int64_t batch_size = 0;
};
Result<GetMoreArgs> ParseGetMore(const CommandRequest&);
Result<Doc> RunGetMore(CursorRegistry&, CursorRegistry::Lease lease, const GetMoreArgs& args);
Result<Doc> RunKillCursors(CursorRegistry&, const CommandRequest&);

}  // namespace docstore::server
