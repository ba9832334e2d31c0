#pragma once
// Decides how each command is answered: handshake, login and cursor
// commands here, everything that touches data on the storage thread.
// Login is enforced here once any user exists.
#include "docstore/server/commands.h"
#include "docstore/server/cursor_registry.h"
#include "docstore/server/scram.h"
#include "docstore/server/session_registry.h"
#include "docstore/server/storage_worker.h"
#include "docstore/server/wire_message.h"
#include "docstore/storage/user_record.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace docstore::server {

// Per-connection state.
struct Session {
  int64_t connection_id = 0;
  std::optional<std::string> user;  // set after a successful login
  std::unique_ptr<ScramConversation> scram;
  bool scram_skip_empty_exchange = false;
  bool scram_awaiting_empty = false;
};

struct RoutedCommand {
  Doc reply;                         // the answer, unless one of the below is set
  StorageCommand storage = nullptr;  // a write, for the storage thread
  ReadCommand read = nullptr;        // a read, for a reader thread and a snapshot
  std::move_only_function<Doc()> job;  // other work for a reader thread (a cursor's next batch)
  CommandRequest request;
};

// What serverStatus reports beyond the cursors.
struct ServerCounters {
  std::function<int64_t()> connections_current;
  int64_t connections_limit = 0;
};

class CommandRouter {
 public:
  CommandRouter(std::vector<storage::UserRecord> users, CursorRegistry& cursors, ServerCounters counters = {});
  // request must outlive the returned value (it points into request.command).
  RoutedCommand Route(Session& session, const Request& request);
  bool AuthRequired() const { return !users_.empty(); }

 private:
  Doc Hello(Session& session, const CommandRequest& req);
  Result<Doc> SaslStart(Session& session, const CommandRequest& req);
  Result<Doc> SaslContinue(Session& session, const CommandRequest& req);
  std::optional<storage::UserRecord> FindUser(const std::string& name) const;
  // {aggregate: 1} over $listLocalSessions, the one database-level source.
  Result<Doc> LocalSessionsAggregate(const CommandRequest& req);

  Doc ServerStatus();
  RoutedCommand GetMore(RoutedCommand out);

  std::vector<storage::UserRecord> users_;
  CursorRegistry& cursors_;
  ServerCounters counters_;
  SessionRegistry sessions_;
};

// Runs a storage command as a job of the storage thread and turns failures
// into error replies; a transaction left open by a failed command is rolled
// back. A long write that leaves the rest of its work (WriteRest) goes on
// as the thread's later jobs, a turn each, until the last gives the reply.
StorageWorker::Turn RunOnStore(storage::DocumentStore& store, CursorRegistry& cursors, const RoutedCommand& routed);
// A read that a reserved reader may take: what looks like a lookup of a few
// documents (find with a small limit and skip or by _id, the list
// commands), not a count or aggregation that may read a whole collection.
bool ShortRead(const CommandRequest& req);
// Documents a short read may read on the reserved reader before it gives
// way to the general readers.
inline constexpr uint64_t kShortReadDocuments = 1000;
// Runs a read command on a snapshot taken now. Bounded, it reads at most
// kShortReadDocuments documents for its reply and answers a null Doc when
// it needs more (its later batches are not bounded).
Doc RunOnSnapshot(storage::SnapshotConnections& snapshots, CursorRegistry& cursors, const RoutedCommand& routed,
                  bool bounded = false);

}  // namespace docstore::server
