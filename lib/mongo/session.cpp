#include "lib/mongo/session.h"

#include <mongoc/mongoc.h>

#include "lib/bson/plain_types.h"
#include "lib/mongo/record_queue.h"
#include "lib/plog/plog.h"
#include "lib/text/percent.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tv::mongo {
namespace {

mongoc_client_pool_t* g_pool = nullptr;
// Copies once started, when replies have a shorter limit than start-up.
mongoc_client_pool_t* g_bounded = nullptr;
std::string g_database;

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // Diagnostics of the driver would print hosts; the store reports errors itself.
    mongoc_log_set_handler(nullptr, nullptr);
  });
}

// Drops every occurrence of a secret from a text.
std::string Redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t p; (p = text.find(secret)) != std::string::npos;) text.replace(p, secret.size(), "***");
  return text;
}

std::string PasswordOf(const mongoc_uri_t* uri) {
  const char* p = mongoc_uri_get_password(uri);
  return p ? p : "";
}

}  // namespace

std::string MongoUrl(std::string_view user, std::string_view password, std::string_view host,
                     std::string_view port, std::string_view database) {
  using tv::text::PercentEncode, tv::text::PercentSet;
  return "mongodb://" + PercentEncode(user, PercentSet::kUnreserved) + ":" +
         PercentEncode(password, PercentSet::kUnreserved) + "@" + std::string(host) + ":" +
         std::string(port) + "/" + std::string(database);
}

namespace {

// A client pool on the URL with these limits; the error text never holds
// the password.
std::expected<mongoc_client_pool_t*, std::string> NewPool(const Options& opts, int32_t reply_ms, bool retries) {
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(opts.url.c_str(), &err);
  if (!uri) return std::unexpected(std::string("invalid database address"));
  std::string password = PasswordOf(uri);
  const int32_t timeout_ms = static_cast<int32_t>(opts.timeout_seconds * 1000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, timeout_ms);
  const int32_t select_ms =
      opts.select_timeout_seconds > 0 ? static_cast<int32_t>(opts.select_timeout_seconds * 1000) : timeout_ms;
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, select_ms);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, reply_ms);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, static_cast<int32_t>(opts.pool_limit));
  if (!retries) {
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYREADS, false);
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYWRITES, false);
  }
  mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(MONGOC_READ_PRIMARY_PREFERRED);
  mongoc_uri_set_read_prefs_t(uri, prefs);
  mongoc_read_prefs_destroy(prefs);
  mongoc_write_concern_t* wc = mongoc_write_concern_new();
  mongoc_write_concern_set_w(wc, 1);
  mongoc_uri_set_write_concern(uri, wc);
  mongoc_write_concern_destroy(wc);

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  mongoc_uri_destroy(uri);
  if (!pool) return std::unexpected(Redact(err.message, password));
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_max_size(pool, static_cast<uint32_t>(opts.pool_limit));
  return pool;
}

}  // namespace

std::expected<void, std::string> Connect(const Options& opts) {
  InitDriver();
  const int32_t timeout_ms = static_cast<int32_t>(opts.timeout_seconds * 1000);
  auto made = NewPool(opts, timeout_ms, true);
  if (!made) return std::unexpected(made.error());
  mongoc_client_pool_t* pool = *made;
  std::string password;
  if (mongoc_uri_t* uri = mongoc_uri_new(opts.url.c_str())) {
    password = PasswordOf(uri);
    mongoc_uri_destroy(uri);
  }

  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  bson_t ping = BSON_INITIALIZER;
  BSON_APPEND_INT32(&ping, "ping", 1);
  bson_error_t err;
  // Each try waits one server selection; together they wait timeout_seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool ok = false;
  for (;;) {
    ok = mongoc_client_command_simple(client, opts.database.c_str(), &ping, nullptr, nullptr, &err);
    if (ok || std::chrono::steady_clock::now() >= until || err.domain != MONGOC_ERROR_SERVER_SELECTION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  bson_destroy(&ping);
  mongoc_client_pool_push(pool, client);
  if (!ok) {
    mongoc_client_pool_destroy(pool);
    return std::unexpected(Redact(err.message, password));
  }
  mongoc_client_pool_t* bounded = nullptr;
  if (opts.reply_timeout_ms > 0) {
    auto b = NewPool(opts, static_cast<int32_t>(opts.reply_timeout_ms), false);
    if (!b) {
      mongoc_client_pool_destroy(pool);
      return std::unexpected(b.error());
    }
    bounded = *b;
  }
  // Only tests connect twice: no record writer holds a connection of the
  // pools that go.
  auto no_writes = HoldRecordWrites();
  if (g_bounded) mongoc_client_pool_destroy(g_bounded);
  if (g_pool) mongoc_client_pool_destroy(g_pool);
  g_pool = pool;
  g_bounded = bounded;
  g_database = opts.database;
  return {};
}

void ConnectOrExit(const Options& opts) {
  auto r = Connect(opts);
  if (r) return;
  tv::plog::Println("数据库连接失败: " + r.error());
  std::exit(1);
}

bool Connected() { return g_pool != nullptr; }

Doc::Doc() : p_(bson_new()) {}
Doc& Doc::operator=(Doc&& o) noexcept {
  if (this != &o) {
    if (p_) bson_destroy(p_);
    p_ = o.p_;
    o.p_ = nullptr;
  }
  return *this;
}
Doc::~Doc() {
  if (p_) bson_destroy(p_);
}

Copy::Copy() : from_(g_bounded ? g_bounded : g_pool) {
  if (from_) client_ = mongoc_client_pool_pop(from_);  // waits for a free connection
}
Copy::Copy(StartUp) : from_(g_pool) {
  if (from_) client_ = mongoc_client_pool_pop(from_);
}
Copy::~Copy() {
  for (auto* c : colls_) mongoc_collection_destroy(c);
  if (client_) mongoc_client_pool_push(from_, client_);
}
mongoc_collection_t* Copy::Collection(const char* name) {
  if (!client_) return nullptr;
  colls_.push_back(mongoc_client_get_collection(client_, g_database.c_str(), name));
  return colls_.back();
}

namespace {
const Error kNoSession = Error::Other("database session not connected");

// The server codes of a server that is going away or may not take writes now.
bool ServerUnavailableCode(uint32_t code) {
  switch (code) {
    case 6:      // HostUnreachable
    case 7:      // HostNotFound
    case 89:     // NetworkTimeout
    case 91:     // ShutdownInProgress
    case 189:    // PrimarySteppedDown
    case 9001:   // SocketException
    case 10107:  // NotWritablePrimary
    case 11600:  // InterruptedAtShutdown
    case 11602:  // InterruptedDueToReplStateChange
    case 13435:  // NotPrimaryNoSecondaryOk
    case 13436:  // NotPrimaryOrSecondary
      return true;
    default:
      return false;
  }
}

Error FromDriver(const bson_error_t& err) {
  Error e = Error::Other(err.message);
  const bool from_server = err.domain == MONGOC_ERROR_SERVER || err.domain == MONGOC_ERROR_WRITE_CONCERN;
  e.unavailable = err.domain == MONGOC_ERROR_STREAM || err.domain == MONGOC_ERROR_SERVER_SELECTION ||
                  (from_server && ServerUnavailableCode(err.code));
  e.duplicate = from_server && err.code == 11000;
  e.no_space = from_server && err.code == 14031;  // OutOfDiskSpace
  return e;
}
}  // namespace

std::expected<std::vector<Doc>, Error> FindAll(Copy& copy, const char* coll, const bson_t* filter,
                                               const bson_t* opts) {
  if (!copy.ok()) return std::unexpected(kNoSession);
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(copy.Collection(coll), filter, opts, nullptr);
  std::vector<Doc> out;
  const bson_t* d;
  while (mongoc_cursor_next(cur, &d)) out.emplace_back(bson_copy(d));
  bson_error_t err;
  bool failed = mongoc_cursor_error(cur, &err);
  mongoc_cursor_destroy(cur);
  if (failed) return std::unexpected(FromDriver(err));
  return out;
}

Cursor::Cursor(const char* coll, const bson_t* filter, const bson_t* opts, int32_t batch) {
  if (!copy_.ok()) return;
  bson_t merged = BSON_INITIALIZER;
  if (opts) bson_concat(&merged, opts);
  BSON_APPEND_INT32(&merged, "batchSize", batch);
  cur_ = mongoc_collection_find_with_opts(copy_.Collection(coll), filter, &merged, nullptr);
  bson_destroy(&merged);
}

Cursor::~Cursor() {
  if (cur_) mongoc_cursor_destroy(cur_);
}

std::expected<std::vector<Doc>, Error> Cursor::Next(std::size_t most, std::size_t bytes) {
  if (!cur_) return std::unexpected(kNoSession);
  std::vector<Doc> out;
  std::size_t size = 0;
  const bson_t* d;
  while (out.size() < most && size < bytes) {
    if (!mongoc_cursor_next(cur_, &d)) {
      bson_error_t err;
      if (mongoc_cursor_error(cur_, &err)) return std::unexpected(FromDriver(err));
      done_ = true;
      break;
    }
    size += d->len;
    out.emplace_back(bson_copy(d));
  }
  return out;
}

std::expected<std::vector<Doc>, Error> Aggregate(Copy& copy, const char* coll, const bson_t* pipeline) {
  if (!copy.ok()) return std::unexpected(kNoSession);
  mongoc_cursor_t* cur =
      mongoc_collection_aggregate(copy.Collection(coll), MONGOC_QUERY_NONE, pipeline, nullptr, nullptr);
  std::vector<Doc> out;
  const bson_t* d;
  while (mongoc_cursor_next(cur, &d)) out.emplace_back(bson_copy(d));
  bson_error_t err;
  bool failed = mongoc_cursor_error(cur, &err);
  mongoc_cursor_destroy(cur);
  if (failed) return std::unexpected(FromDriver(err));
  return out;
}

std::expected<Doc, Error> FindOne(Copy& copy, const char* coll, const bson_t* filter, const bson_t* opts) {
  bson_t merged = BSON_INITIALIZER;
  if (opts) bson_concat(&merged, opts);
  BSON_APPEND_INT64(&merged, "limit", 1);
  auto all = FindAll(copy, coll, filter, &merged);
  bson_destroy(&merged);
  if (!all) return std::unexpected(all.error());
  if (all->empty()) return std::unexpected(Error::NotFound());
  return std::move(all->front());
}

std::expected<int64_t, Error> Count(Copy& copy, const char* coll, const bson_t* filter) {
  if (!copy.ok()) return std::unexpected(kNoSession);
  bson_t empty = BSON_INITIALIZER;
  bson_error_t err;
  int64_t n = mongoc_collection_count_documents(copy.Collection(coll), filter ? filter : &empty, nullptr,
                                                nullptr, nullptr, &err);
  bson_destroy(&empty);
  if (n < 0) return std::unexpected(FromDriver(err));
  return n;
}

std::expected<void, Error> InsertOne(Copy& copy, const char* coll, const bson_t* doc) {
  if (!copy.ok()) return std::unexpected(kNoSession);
  bson_error_t err;
  if (!mongoc_collection_insert_one(copy.Collection(coll), doc, nullptr, nullptr, &err))
    return std::unexpected(FromDriver(err));
  return {};
}

std::expected<void, Error> InsertMany(Copy& copy, const char* coll, const std::vector<Doc>& docs) {
  if (docs.empty()) return {};
  if (!copy.ok()) return std::unexpected(kNoSession);
  std::vector<const tv::bson::Document*> ptrs;
  for (const auto& d : docs) ptrs.push_back(d.get());
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&opts, "ordered", true);
  bson_error_t err;
  bool ok = mongoc_collection_insert_many(copy.Collection(coll), ptrs.data(), ptrs.size(), &opts, nullptr, &err);
  bson_destroy(&opts);
  if (!ok) return std::unexpected(FromDriver(err));
  return {};
}

namespace {
// An upsert's insert counts as a match.
int64_t MatchedOrUpserted(const bson_t& reply) {
  int64_t matched = 0;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "matchedCount")) matched += bson_iter_as_int64(&it);
  if (bson_iter_init_find(&it, &reply, "upsertedCount")) matched += bson_iter_as_int64(&it);
  return matched;
}
}  // namespace

std::expected<int64_t, Error> UpdateOne(Copy& copy, const char* coll, const bson_t* filter, const bson_t* update,
                                        bool upsert) {
  if (!copy.ok()) return std::unexpected(kNoSession);
  bson_t opts = BSON_INITIALIZER;
  if (upsert) BSON_APPEND_BOOL(&opts, "upsert", true);
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_collection_update_one(copy.Collection(coll), filter, update, &opts, &reply, &err);
  bson_destroy(&opts);
  const int64_t matched = ok ? MatchedOrUpserted(reply) : 0;
  bson_destroy(&reply);
  if (!ok) return std::unexpected(FromDriver(err));
  return matched;
}

namespace {
int64_t ReplyCount(const bson_t& reply, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &reply, key) ? bson_iter_as_int64(&it) : 0;
}
}  // namespace

std::expected<int64_t, Error> UpdateMany(Copy& copy, const char* coll, const bson_t* filter,
                                         const bson_t* update) {
  if (!copy.ok()) return std::unexpected(kNoSession);
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_collection_update_many(copy.Collection(coll), filter, update, nullptr, &reply, &err);
  const int64_t matched = ok ? ReplyCount(reply, "matchedCount") : 0;
  bson_destroy(&reply);
  if (!ok) return std::unexpected(FromDriver(err));
  return matched;
}

std::expected<int64_t, Error> DeleteMany(Copy& copy, const char* coll, const bson_t* filter) {
  if (!copy.ok()) return std::unexpected(kNoSession);
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_collection_delete_many(copy.Collection(coll), filter, nullptr, &reply, &err);
  const int64_t deleted = ok ? ReplyCount(reply, "deletedCount") : 0;
  bson_destroy(&reply);
  if (!ok) return std::unexpected(FromDriver(err));
  return deleted;
}

namespace {
// A call that failed at once with the server gone found a connection that
// died with it (a restarted store): the driver has dropped that connection,
// so the same copy tries once more on a fresh one. A slow failure (a reply
// or server waited for in vain) is not tried again. Only reads and upserts,
// which may run twice.
constexpr auto kQuickFailure = std::chrono::milliseconds(500);
template <class Op>
auto OnOwnCopy(Op op) {
  Copy copy;
  const auto start = std::chrono::steady_clock::now();
  auto r = op(copy);
  if (!r && r.error().unavailable && std::chrono::steady_clock::now() - start < kQuickFailure) r = op(copy);
  return r;
}
}  // namespace

std::expected<std::vector<Doc>, Error> FindAll(const char* coll, const bson_t* filter, const bson_t* opts) {
  return OnOwnCopy([&](Copy& copy) { return FindAll(copy, coll, filter, opts); });
}
std::expected<Doc, Error> FindOne(const char* coll, const bson_t* filter, const bson_t* opts) {
  return OnOwnCopy([&](Copy& copy) { return FindOne(copy, coll, filter, opts); });
}
std::expected<void, Error> InsertOne(const char* coll, const bson_t* doc) {
  Copy copy;
  return InsertOne(copy, coll, doc);
}
std::expected<void, Error> InsertMany(const char* coll, const std::vector<Doc>& docs) {
  Copy copy;
  return InsertMany(copy, coll, docs);
}
std::expected<int64_t, Error> UpdateOne(const char* coll, const bson_t* filter, const bson_t* update,
                                        bool upsert) {
  return OnOwnCopy([&](Copy& copy) { return UpdateOne(copy, coll, filter, update, upsert); });
}

std::expected<void, std::string> CreateIndex(Copy& copy, const char* coll, const char* name, const bson_t* keys,
                                             bool unique) {
  if (!copy.ok()) return std::unexpected(kNoSession.text);
  bson_t cmd = BSON_INITIALIZER, indexes, index;
  BSON_APPEND_UTF8(&cmd, "createIndexes", coll);
  BSON_APPEND_ARRAY_BEGIN(&cmd, "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT(&index, "key", keys);
  BSON_APPEND_UTF8(&index, "name", name);
  if (unique) BSON_APPEND_BOOL(&index, "unique", true);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(&cmd, &indexes);
  mongoc_collection_t* c = copy.Collection(coll);
  bson_error_t err;
  bool ok = mongoc_collection_write_command_with_opts(c, &cmd, nullptr, nullptr, &err);
  bson_destroy(&cmd);
  if (!ok) return std::unexpected(std::string(err.message));
  return {};
}

std::expected<int64_t, Error> ReplaceOne(Copy& copy, const char* coll, const bson_t* filter,
                                         const bson_t* replacement, bool upsert) {
  if (!copy.ok()) return std::unexpected(kNoSession);
  bson_t opts = BSON_INITIALIZER;
  if (upsert) BSON_APPEND_BOOL(&opts, "upsert", true);
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_collection_replace_one(copy.Collection(coll), filter, replacement, &opts, &reply, &err);
  bson_destroy(&opts);
  const int64_t matched = ok ? MatchedOrUpserted(reply) : 0;
  bson_destroy(&reply);
  if (!ok) return std::unexpected(FromDriver(err));
  return matched;
}

}  // namespace tv::mongo
