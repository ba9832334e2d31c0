#pragma once
// Decides how each command is answered: handshake, login and cursor
// commands here, everything that touches data on the storage thread.
// Login is enforced here once any user exists.
#include "docstore/server/commands.h"
#include "docstore/server/cursor_registry.h"
#include "docstore/server/scram.h"
#include "docstore/server/session_registry.h"
#include "docstore/server/wire_message.h"
#include "docstore/storage/user_record.h"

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
  Doc reply;                         // the answer, unless storage is set
  StorageCommand storage = nullptr;  // to be run on the storage thread
  CommandRequest request;
};

class CommandRouter {
 public:
  CommandRouter(std::vector<storage::UserRecord> users, CursorRegistry& cursors);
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

  std::vector<storage::UserRecord> users_;
  CursorRegistry& cursors_;
  SessionRegistry sessions_;
};

// Runs a storage command and turns failures into error replies; a
// transaction left open by a failed command is rolled back.
Doc RunOnStore(storage::DocumentStore& store, CursorRegistry& cursors, const RoutedCommand& routed);

}  // namespace docstore::server
