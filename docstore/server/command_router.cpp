/*
 * Decides what happens to one client command and carries out the parts that do not need the
 * caller's choice of thread. Route passes a command through a fixed series of gates, then either
 * fills in a reply or hands back a function: a read for RunOnSnapshot, a write for RunOnStore, or
 * a job for a getMore on a pinned cursor. Login progress is kept in the Session between saslStart
 * and saslContinue, and the gates consult the user stored there. Errors from the handlers become
 * ordinary error replies on the way out.
 */
#include "docstore/server/command_router.h"

#include "docstore/server/command_args.h"
#include "docstore/server/command_reply.h"
#include "docstore/storage/error_codes.h"

#include <sys/time.h>

#include <map>

namespace docstore::server {
namespace {

using codes::Failure;

// MongoDB 5.0 announces wire version 13, so this and kVersion have to change together.
constexpr int32_t kMaxWireVersion = 13;
constexpr const char* kVersion = "5.0.0";
constexpr int32_t kSessionTimeoutMinutes = 30;

// Functions Route places in RoutedCommand::read. The table is built on the first call, and
// aggregate with a numeric argument is answered before this entry is used.
const std::map<std::string, ReadCommand, std::less<>>& ReadCommands() {
  static const std::map<std::string, ReadCommand, std::less<>> table = {
      {"find", RunFind},
      {"count", RunCount},
      {"distinct", RunDistinct},
      {"aggregate", RunAggregate},
      {"listIndexes", RunListIndexes},
      {"listCollections", RunListCollections},
      {"listDatabases", RunListDatabases},
  };
  return table;
}

// Functions Route places in RoutedCommand::storage. Lookup is case-sensitive, so each accepted
// spelling needs its own row, as findAndModify and findandmodify show.
const std::map<std::string, StorageCommand, std::less<>>& StorageCommands() {
  static const std::map<std::string, StorageCommand, std::less<>> table = {
      {"insert", RunInsert},
      {"update", RunUpdate},
      {"delete", RunDelete},
      {"findAndModify", RunFindAndModify},
      {"findandmodify", RunFindAndModify},
      {"create", RunCreate},
      {"drop", RunDrop},
      {"createIndexes", RunCreateIndexes},
      {"dropIndexes", RunDropIndexes},
      {"deleteIndexes", RunDropIndexes},
      {"dropDatabase", RunDropDatabase},
  };
  return table;
}

// Commands the router handles itself. A new value needs a row in LocalCommands and a case in
// Route's switch, and also a place in AllowedWithoutLogin if it must work before login.
enum class Local {
  kHello, kPing, kBuildInfo, kSaslStart, kSaslContinue, kEndSessions, kGetMore, kKillCursors, kServerStatus
};

const std::map<std::string, Local, std::less<>>& LocalCommands() {
  static const std::map<std::string, Local, std::less<>> table = {
      {"hello", Local::kHello},           {"isMaster", Local::kHello},
      {"ismaster", Local::kHello},        {"ping", Local::kPing},
      {"buildInfo", Local::kBuildInfo},   {"buildinfo", Local::kBuildInfo},
      {"saslStart", Local::kSaslStart},   {"saslContinue", Local::kSaslContinue},
      {"endSessions", Local::kEndSessions}, {"getMore", Local::kGetMore},
      {"killCursors", Local::kKillCursors}, {"serverStatus", Local::kServerStatus},
  };
  return table;
}

// The handshake and the login itself work before authentication.
bool AllowedWithoutLogin(Local cmd) {
  return cmd == Local::kHello || cmd == Local::kPing || cmd == Local::kBuildInfo || cmd == Local::kSaslStart ||
         cmd == Local::kSaslContinue;
}

// SCRAM messages are text, so a payload sent as a string carries the same bytes as one sent as
// binary, and both forms are accepted.
Result<std::string> Payload(const bson_t* cmd) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, "payload")) {
    return Failure(codes::kFailedToParse, "BSON field 'payload' is missing but a required field");
  }
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_binary(&it, nullptr, &len, &data);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* s = bson_iter_utf8(&it, &len);
    return std::string(s, len);
  }
  return Failure(codes::kTypeMismatch, "BSON field 'payload' must be binary data");
}

// While done is false the driver is expected to send another saslContinue with this conversation
// id.
Doc SaslReply(int32_t conversation_id, bool done, const std::string& payload) {
  Doc d = NewDoc();
  bson_append_int32(d.get(), "conversationId", -1, conversation_id);
  bson_append_bool(d.get(), "done", -1, done);
  bson_append_binary(d.get(), "payload", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
  AppendOk(d.get());
  return d;
}

}  // namespace

CommandRouter::CommandRouter(std::vector<storage::UserRecord> users, CursorRegistry& cursors, ServerCounters counters)
    : users_(std::move(users)), cursors_(cursors), counters_(std::move(counters)) {}

// The parts of MongoDB's serverStatus this server keeps.
Doc CommandRouter::ServerStatus() {
  Doc d = NewDoc();
  bson_append_utf8(d.get(), "version", -1, kVersion, -1);
  bson_t connections, metrics, cursor, open;
  // The counter callback is optional, and without it the count is reported as 0.
  int64_t current = counters_.connections_current ? counters_.connections_current() : 0;
  bson_append_document_begin(d.get(), "connections", -1, &connections);
  bson_append_int32(&connections, "current", -1, static_cast<int32_t>(current));
  // Clamped so that a count above the limit does not show as negative: a limit of 100 with 120
  // connections gives 0.
  bson_append_int32(&connections, "available", -1,
                    static_cast<int32_t>(std::max<int64_t>(0, counters_.connections_limit - current)));
  bson_append_document_end(d.get(), &connections);
  bson_append_document_begin(d.get(), "metrics", -1, &metrics);
  bson_append_document_begin(&metrics, "cursor", -1, &cursor);
  bson_append_document_begin(&cursor, "open", -1, &open);
  bson_append_int64(&open, "total", -1, cursors_.OpenCount());
  bson_append_int64(&open, "pinned", -1, cursors_.PinnedCount());
  bson_append_document_end(&cursor, &open);
  bson_append_document_end(&metrics, &cursor);
  bson_append_document_end(d.get(), &metrics);
  AppendOk(d.get());
  return d;
}

// A cursor over a snapshot reads its next batch on a reader thread; one
// whose documents are in memory answers here.
RoutedCommand CommandRouter::GetMore(RoutedCommand out) {
  auto args = ParseGetMore(out.request);
  if (!args) {
    out.reply = ErrorReply(args.error());
    return out;
  }
  // From here the cursor is held through the lease, which travels with the work that uses it.
  auto lease = cursors_.Take(args->id, args->ns);
  if (!lease) {
    out.reply = ErrorReply(lease.error());
    return out;
  }
  // Must be read before the lambda below moves the lease away.
  bool pinned = lease->source && lease->source->Pinned();
  // Running this moves the lease out, so it can be called only once. It also captures the router,
  // which must still exist when a queued job runs.
  auto run = [this, lease = std::move(*lease), args = std::move(*args)]() mutable {
    auto r = RunGetMore(cursors_, std::move(lease), args);
    return r ? std::move(*r) : ErrorReply(r.error());
  };
  if (pinned) {
    // The reply stays unset here; the job produces it when the caller runs it.
    out.job = std::move(run);
  } else {
    out.reply = run();
  }
  return out;
}

// Returns a copy of the first record with this name, or nullopt.
std::optional<storage::UserRecord> CommandRouter::FindUser(const std::string& name) const {
  for (const auto& u : users_)
    if (u.name == name) return u;
  return std::nullopt;
}

Doc CommandRouter::Hello(Session& session, const CommandRequest& req) {
  Doc d = NewDoc();
  bson_t* r = d.get();
  if (bson_has_field(req.cmd, "helloOk")) bson_append_bool(r, "helloOk", -1, true);
  // The older spellings isMaster and ismaster get the older field name in return.
  bson_append_bool(r, req.name == "hello" ? "isWritablePrimary" : "ismaster", -1, true);
  bson_append_int32(r, "maxBsonObjectSize", -1, kMaxBsonObjectSize);
  bson_append_int32(r, "maxMessageSizeBytes", -1, kMaxMessageSize);
  bson_append_int32(r, "maxWriteBatchSize", -1, 100000);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // BSON dates count milliseconds: 5 s and 250000 us become 5250.
  bson_append_date_time(r, "localTime", -1, int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
  bson_append_int32(r, "logicalSessionTimeoutMinutes", -1, kSessionTimeoutMinutes);
  bson_append_int64(r, "connectionId", -1, session.connection_id);
  bson_append_int32(r, "minWireVersion", -1, 0);
  bson_append_int32(r, "maxWireVersion", -1, kMaxWireVersion);
  bson_append_bool(r, "readOnly", -1, false);
  // Drivers ask which mechanisms a user has ("db.user") to pick SCRAM-SHA-256.
  bson_iter_t it;
  if (bson_iter_init_find(&it, req.cmd, "saslSupportedMechs") && BSON_ITER_HOLDS_UTF8(&it)) {
    std::string who = bson_iter_utf8(&it, nullptr);
    auto dot = who.find('.');
    // Splits at the first dot, so "admin.a.b" looks up the user "a.b". Without a dot or a matching
    // user the field is left out.
    if (dot != std::string::npos && FindUser(who.substr(dot + 1))) {
      bson_t mechs;
      bson_append_array_begin(r, "saslSupportedMechs", -1, &mechs);
      bson_append_utf8(&mechs, "0", 1, "SCRAM-SHA-1", -1);
      bson_append_utf8(&mechs, "1", 1, "SCRAM-SHA-256", -1);
      bson_append_array_end(r, &mechs);
    }
  }
  // Drivers may open the login inside the handshake to save a round trip; a
  // failed attempt is simply left out and the driver logs in the usual way.
  bson_iter_t spec;
  if (bson_iter_init_find(&spec, req.cmd, "speculativeAuthenticate") && BSON_ITER_HOLDS_DOCUMENT(&spec)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&spec, &len, &data);
    bson_t start;
    // bson_init_static makes a view over the request's bytes without copying them, so start is
    // valid only while the request's command is.
    if (bson_init_static(&start, data, len) && bson_has_field(&start, "saslStart")) {
      CommandRequest sasl{req.db, "saslStart", &start};
      // Success also leaves the conversation in the session, so the driver's next saslContinue
      // carries on from here.
      if (auto started = SaslStart(session, sasl)) {
        bson_append_document(r, "speculativeAuthenticate", -1, started->get());
      }
    }
  }
  AppendOk(r);
  return d;
}

// Begins a SCRAM conversation and returns the server's first message. Mechanism and payload are
// checked before the session is changed, so a request that fails there leaves an earlier
// conversation in place.
Result<Doc> CommandRouter::SaslStart(Session& session, const CommandRequest& req) {
  DOCSTORE_TRY(mechanism, StringField(req.cmd, req.name, "mechanism"));
  auto mech = mechanism ? ParseMechanism(*mechanism) : std::nullopt;
  if (!mech) {
    return Failure(codes::kMechanismUnavailable, "Received authentication for mechanism " + mechanism.value_or("") +
                                         " which is unknown or not enabled");
  }
  DOCSTORE_TRY(payload, Payload(req.cmd));
  // Replaces any conversation in progress. Both flags are reset with it because they describe the
  // old one.
  session.scram = std::make_unique<ScramConversation>(*mech);
  session.scram_awaiting_empty = false;
  session.scram_skip_empty_exchange = false;
  bson_iter_t it, opt;
  if (bson_iter_init_find(&it, req.cmd, "options") && BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &opt) &&
      bson_iter_find(&opt, "skipEmptyExchange")) {
    session.scram_skip_empty_exchange = bson_iter_as_bool(&opt);
  }
  auto server_first = session.scram->Start(payload, [this](const std::string& n) { return FindUser(n); });
  if (!server_first) {
    // With the conversation gone, a following saslContinue is told that no session state exists.
    session.scram.reset();
    return std::unexpected(server_first.error());
  }
  return SaslReply(1, false, *server_first);
}

// Verifies the client's proof and completes the login. By default this takes two calls: the first
// runs Finish and returns the server's final message with done false, the second gets an empty
// payload back with done true. With skipEmptyExchange the first call does both.
Result<Doc> CommandRouter::SaslContinue(Session& session, const CommandRequest& req) {
  if (!session.scram) return Failure(codes::kAuthenticationFailed, "No SASL session state found");
  DOCSTORE_TRY(payload, Payload(req.cmd));
  // This flag is set only after Finish has succeeded, so the user can be logged in here.
  if (session.scram_awaiting_empty) {
    session.user = session.scram->User();
    session.scram.reset();
    return SaslReply(1, true, "");
  }
  auto server_final = session.scram->Finish(payload);
  if (!server_final) {
    session.scram.reset();
    return std::unexpected(server_final.error());
  }
  if (session.scram_skip_empty_exchange) {
    // The name has to be taken before the reset destroys the conversation holding it.
    session.user = session.scram->User();
    session.scram.reset();
    return SaslReply(1, true, *server_final);
  }
  // The proof is accepted, but session.user stays unset until the client's closing message
  // arrives.
  session.scram_awaiting_empty = true;
  return SaslReply(1, false, *server_final);
}

// Answers an aggregate that names no collection, such as {aggregate: 1, pipeline:
// [{$listLocalSessions: {}}], cursor: {}}, from the sessions held in memory.
Result<Doc> CommandRouter::LocalSessionsAggregate(const CommandRequest& req) {
  DOCSTORE_TRY(pipeline, ArrayField(req.cmd, req.name, "pipeline"));
  DOCSTORE_TRY(cursor_opts, DocField(req.cmd, req.name, "cursor"));
  bson_iter_t it, first;
  // These tests also position the iterator: it is left on the first stage, so the loop further
  // down starts at the second.
  bool sessions_source = pipeline && bson_iter_init(&it, pipeline->get()) && bson_iter_next(&it) &&
                         BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &first) &&
                         bson_iter_next(&first) && std::string(bson_iter_key(&first)) == "$listLocalSessions";
  if (!sessions_source) {
    return Failure(codes::kInvalidNamespace,
                   "{aggregate: 1} is only supported with a $listLocalSessions first stage; a collection is required");
  }
  if (!cursor_opts) {
    return Failure(codes::kFailedToParse,
                   "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  // The rest of the pipeline runs over the session documents.
  Doc rest = NewDoc();
  uint32_t n = 0;
  while (bson_iter_next(&it)) {
    // Renumbers the remaining stages, since array keys must start at "0": the stage keyed "1"
    // becomes "0".
    std::string key = std::to_string(n++);
    bson_append_iter(rest.get(), key.c_str(), -1, &it);
  }
  DOCSTORE_TRY(compiled, Pipeline::Compile(rest.get()));
  DOCSTORE_TRY(output, compiled.Run(sessions_.List()));
  DOCSTORE_TRY(batch_size, IntField(cursor_opts->get(), "aggregate.cursor", "batchSize"));
  std::string ns = req.db + ".$cmd.aggregate";
  std::deque<Doc> docs(std::make_move_iterator(output.begin()), std::make_move_iterator(output.end()));
  // 101 is MongoDB's usual size for a first batch when the client gives none.
  CursorBatch batch = cursors_.Open(ns, std::move(docs), batch_size.value_or(101), false);
  return CursorReply(batch.docs, batch.cursor_id, ns, true);
}

RoutedCommand CommandRouter::Route(Session& session, const Request& request) {
  RoutedCommand out;
  out.request.db = request.db;
  // A borrowed pointer, so the command document has to stay alive until the function handed back
  // in out.read or out.storage has run.
  out.request.cmd = request.command.get();
  out.request.name = CommandName(request.command.get());
  const CommandRequest& req = out.request;
  // Moves out into the result, so it may run only once and req must not be read afterwards. Its
  // argument is evaluated first, which is why reply(Hello(session, req)) still sees an intact
  // request.
  auto reply = [&](Result<Doc> r) {
    out.reply = r ? std::move(*r) : ErrorReply(r.error());
    return std::move(out);
  };
  if (req.name.empty()) return reply(Failure(codes::kFailedToParse, "Empty command"));

  // All three lookups come first, so an unknown command is reported as such even to a client that
  // has not logged in. The iterators are reused for the dispatch below.
  auto local = LocalCommands().find(req.name);
  auto stored = StorageCommands().find(req.name);
  auto read = ReadCommands().find(req.name);
  if (local == LocalCommands().end() && stored == StorageCommands().end() && read == ReadCommands().end()) {
    return reply(Failure(codes::kCommandNotFound, "no such command: '" + req.name + "'"));
  }
  if (req.db.empty()) return reply(Failure(codes::kFailedToParse, "OP_MSG requests require a $db argument"));
  // Only local commands can be open before login; reads and writes in the other tables need a user
  // whenever authentication is required.
  bool open = local != LocalCommands().end() && AllowedWithoutLogin(local->second);
  if (AuthRequired() && !session.user && !open) {
    return reply(Failure(codes::kUnauthorized, "command " + req.name + " requires authentication"));
  }
  // Nothing that is not UTF-8 reaches the store: the drivers could not read it back.
  if (request.bad_string) {
    auto names = CheckNamesAreUtf8(req.db, req.cmd, req.name);
    // A bad name gives the more specific InvalidNamespace error. If the names are fine, the bad
    // string lies elsewhere and the error recorded with the request is returned.
    return reply(names ? std::unexpected(*request.bad_string) : std::unexpected(names.error()));
  }
  // Without transactions, running such a command would quietly drop its
  // all-or-nothing promise; a standalone MongoDB refuses it the same way.
  if (bson_has_field(req.cmd, "txnNumber") || bson_has_field(req.cmd, "startTransaction")) {
    return reply(Failure(codes::kIllegalOperation,
                         "Transaction numbers are only allowed on a replica set member or mongos"));
  }
  // Placed after the gates, so a command refused by them does not touch a session.
  sessions_.Touch(req.cmd, session.user.value_or(""));
  if (req.name == "aggregate") {
    bson_iter_t it;
    // A number in place of the collection name selects the session listing; a string goes on to
    // the read table.
    if (bson_iter_init_find(&it, req.cmd, "aggregate") && BSON_ITER_HOLDS_NUMBER(&it)) {
      return reply(LocalSessionsAggregate(req));
    }
  }
  if (read != ReadCommands().end()) {
    if (req.name == "listDatabases" && req.db != "admin") {
      return reply(Failure(codes::kUnauthorized, "listDatabases may only be run against the admin database."));
    }
    // Only the function is recorded. The caller runs it, so the reply is still unset.
    out.read = read->second;
    return out;
  }
  if (stored != StorageCommands().end()) {
    out.storage = stored->second;
    return out;
  }
  // The local iterator is valid here: an unknown name was refused earlier, and matches in the
  // other two tables have returned.
  switch (local->second) {
    case Local::kHello: return reply(Hello(session, req));
    case Local::kPing: return reply(OkReply());
    case Local::kBuildInfo: {
      Doc d = NewDoc();
      bson_append_utf8(d.get(), "version", -1, kVersion, -1);
      bson_append_utf8(d.get(), "gitVersion", -1, "", -1);
      bson_t arr;
      bson_append_array_begin(d.get(), "versionArray", -1, &arr);
      // Spells kVersion out as numbers, "5.0.0" as [5, 0, 0, 0], so the two must be changed
      // together.
      bson_append_int32(&arr, "0", 1, 5);
      bson_append_int32(&arr, "1", 1, 0);
      bson_append_int32(&arr, "2", 1, 0);
      bson_append_int32(&arr, "3", 1, 0);
      bson_append_array_end(d.get(), &arr);
      bson_append_int32(d.get(), "bits", -1, 64);
      bson_append_int32(d.get(), "maxBsonObjectSize", -1, kMaxBsonObjectSize);
      AppendOk(d.get());
      return reply(std::move(d));
    }
    case Local::kSaslStart: return reply(SaslStart(session, req));
    case Local::kSaslContinue: return reply(SaslContinue(session, req));
    case Local::kEndSessions:
      sessions_.End(req.cmd);
      return reply(OkReply());
    // Takes the whole result because it may set a job in place of a reply.
    case Local::kGetMore: return GetMore(std::move(out));
    case Local::kServerStatus: return reply(ServerStatus());
    case Local::kKillCursors: return reply(RunKillCursors(cursors_, req));
  }
  return reply(Failure(codes::kInternalError, "unhandled command"));
}

// Judges from the command alone, without touching data, whether a read should be short. The
// catalogue listings count as short, and a find qualifies by a small limit or an _id lookup.
bool ShortRead(const CommandRequest& req) {
  if (req.name == "listIndexes" || req.name == "listCollections" || req.name == "listDatabases") return true;
  if (req.name != "find") return false;
  constexpr int64_t kShortLimit = 100;
  // Skipped index entries cost no document reads but are not free either.
  constexpr int64_t kShortSkip = 1000;
  bson_iter_t it;
  // Tested first, so a large skip rules out a find even when its limit is small or it filters on
  // _id.
  if (bson_iter_init_find(&it, req.cmd, "skip") && BSON_ITER_HOLDS_NUMBER(&it) && bson_iter_as_int64(&it) > kShortSkip) {
    return false;
  }
  if (bson_iter_init_find(&it, req.cmd, "limit") && BSON_ITER_HOLDS_NUMBER(&it)) {
    int64_t limit = bson_iter_as_int64(&it);
    // A negative limit asks for a single batch, so -20 counts like 20. Zero means no limit and
    // falls through to the _id test.
    if (limit != 0 && limit >= -kShortLimit && limit <= kShortLimit) return true;
  }
  // A lookup by _id, whatever its limit.
  bson_iter_t filter, id;
  // bson_iter_find moves the filter iterator onto _id, so the type tests look at its value. {_id:
  // 5} qualifies, but {_id: {$gt: 5}} does not, since a document may hold operators and a regex
  // can match many ids.
  return bson_iter_init_find(&it, req.cmd, "filter") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
         bson_iter_recurse(&it, &filter) && bson_iter_find(&filter, "_id") && !BSON_ITER_HOLDS_DOCUMENT(&filter) &&
         !BSON_ITER_HOLDS_ARRAY(&filter) && !BSON_ITER_HOLDS_REGEX(&filter);
}

// Runs a routed read on a snapshot. With bounded set, the number of documents it may read is
// capped.
Doc RunOnSnapshot(storage::SnapshotConnections& snapshots, CursorRegistry& cursors, const RoutedCommand& routed,
                  bool bounded) {
  auto snapshot = snapshots.Snapshot();
  if (!snapshot) return ErrorReply(snapshot.error());
  if (bounded) (*snapshot)->BoundReads(kShortReadDocuments);
  Result<Doc> r = routed.read(*snapshot, cursors, routed.request);
  // A default Doc is no reply but the sign that the bound was hit, so a caller passing bounded
  // must check for it.
  if (!r && r.error().code == codes::kReadPastBound) return Doc();
  return r ? std::move(*r) : ErrorReply(r.error());
}

namespace {

// The rest of a long write, a turn at a time.
StorageWorker::Turn Continue(WriteRest rest) {
  return StorageWorker::Turn{nullptr, [rest = std::move(rest)](storage::DocumentStore& store) mutable {
                               std::optional<Result<Doc>> r = rest(store);
                               // Each turn must leave the store without an open transaction, so
                               // rest has to commit what it wants to keep before returning.
                               if (store.InTransaction()) store.Rollback();
                               if (!r) return Continue(std::move(rest));
                               return StorageWorker::Turn{*r ? std::move(**r) : ErrorReply(r->error()), {}};
                             }};
}

}  // namespace

StorageWorker::Turn RunOnStore(storage::DocumentStore& store, CursorRegistry& cursors, const RoutedCommand& routed) {
  // Copied because routed is const and the write needs a request whose rest field points at the
  // local slot.
  CommandRequest req = routed.request;
  WriteRest rest;
  req.rest = &rest;
  Result<Doc> r = routed.storage(store, cursors, req);
  if (store.InTransaction()) store.Rollback();
  // A write that filled the slot is unfinished, so its result r is ignored and the reply comes
  // from a later turn.
  if (rest) return Continue(std::move(rest));
  return StorageWorker::Turn{r ? std::move(*r) : ErrorReply(r.error()), {}};
}

}  // namespace docstore::server
