#pragma once
// The process-wide database session on a client pool, and the copies of it
// that every request and job works on. All calls block: run them on the
// worker pool (lib/mongo/with_copy.h).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct _bson_t;
typedef struct _bson_t bson_t;
struct _mongoc_client_t;
typedef struct _mongoc_client_t mongoc_client_t;
struct _mongoc_collection_t;
typedef struct _mongoc_collection_t mongoc_collection_t;
struct _mongoc_client_pool_t;
typedef struct _mongoc_client_pool_t mongoc_client_pool_t;
struct _mongoc_cursor_t;
typedef struct _mongoc_cursor_t mongoc_cursor_t;

namespace tv::mongo {

inline constexpr const char* kNotFound = "not found";

// A store failure. Callers tell "not found" apart from every other error.
// `unavailable`: no server could be reached or it stopped serving (the same
// call may succeed later); `duplicate`: a unique key, `_id` among them,
// already holds the value; `no_space`: the server's disk is full, so writes
// fail until it has room again while reads go on.
struct Error {
  bool not_found = false;
  std::string text;
  bool unavailable = false;
  bool duplicate = false;
  bool no_space = false;
  static Error NotFound() { return {true, kNotFound}; }
  static Error Other(std::string t) { return {false, std::move(t)}; }
  static Error Unavailable(std::string t) { return {false, std::move(t), true}; }
};

struct Options {
  std::string url;          // with credentials; never printed
  std::string database;
  int64_t timeout_seconds = 30;
  int64_t pool_limit = 50;
  // The longest wait for a reachable server once started (0: timeout_seconds):
  // while the server is down a call fails after this. At start-up the
  // connection is still given timeout_seconds.
  int64_t select_timeout_seconds = 0;
  // The longest wait for each reply once started (0: timeout_seconds). The
  // calls of a Copy are then never retried either, so a server that stops
  // answering costs a call one wait, not two. Copies made for start-up work
  // keep timeout_seconds and the driver's retries.
  int64_t reply_timeout_ms = 0;
};

// "mongodb://user:password@host:port/database" with user and password
// percent-encoded, so "@", ":" or "/" in them cannot change the host.
std::string MongoUrl(std::string_view user, std::string_view password, std::string_view host,
                     std::string_view port, std::string_view database);

// Connects the process-wide session and pings the server. The error text
// never holds the URL or the password.
std::expected<void, std::string> Connect(const Options& opts);
// The start-up form: on failure prints the logger line to standard error
// and ends the process with status 1.
void ConnectOrExit(const Options& opts);
bool Connected();

// An owned BSON document.
class Doc {
 public:
  Doc();  // empty document
  explicit Doc(bson_t* owned) : p_(owned) {}
  Doc(Doc&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Doc& operator=(Doc&& o) noexcept;
  Doc(const Doc&) = delete;
  ~Doc();
  bson_t* get() const { return p_; }

 private:
  bson_t* p_;
};

// A copy of the session: one pooled connection, taken when the copy is made
// (waiting while all are in use) and handed back when it ends, on every path.
// One task uses a copy at a time.
class Copy {
 public:
  struct StartUp {};
  Copy();
  // Calls that wait the full time-out (index builds at start-up).
  explicit Copy(StartUp);
  ~Copy();
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  bool ok() const { return client_ != nullptr; }
  // Owned by the copy; valid until it ends.
  mongoc_collection_t* Collection(const char* name);

 private:
  mongoc_client_t* client_ = nullptr;
  mongoc_client_pool_t* from_ = nullptr;
  std::vector<mongoc_collection_t*> colls_;
};

// Operations on a copy. opts holds sort, limit, projection and the like.
std::expected<Doc, Error> FindOne(Copy& copy, const char* coll, const bson_t* filter,
                                  const bson_t* opts = nullptr);
std::expected<std::vector<Doc>, Error> FindAll(Copy& copy, const char* coll, const bson_t* filter,
                                               const bson_t* opts = nullptr);
std::expected<int64_t, Error> Count(Copy& copy, const char* coll, const bson_t* filter);
// The documents an aggregation pipeline (a BSON array) gives.
std::expected<std::vector<Doc>, Error> Aggregate(Copy& copy, const char* coll, const bson_t* pipeline);
std::expected<void, Error> InsertOne(Copy& copy, const char* coll, const bson_t* doc);
// Ordered: stops at the first document that fails; those before it stay.
std::expected<void, Error> InsertMany(Copy& copy, const char* coll, const std::vector<Doc>& docs);
// Returns the number of matched documents (upserts count as matched).
std::expected<int64_t, Error> UpdateOne(Copy& copy, const char* coll, const bson_t* filter,
                                        const bson_t* update, bool upsert);
// Every match: the number matched, and the number removed.
std::expected<int64_t, Error> UpdateMany(Copy& copy, const char* coll, const bson_t* filter,
                                         const bson_t* update);
std::expected<int64_t, Error> DeleteMany(Copy& copy, const char* coll, const bson_t* filter);

// A find read in batches, so that a large result is never held whole. It
// owns a session copy of its own while it lives; every call blocks, and one
// task uses it at a time.
class Cursor {
 public:
  // `batch`: documents the server sends per reply. Nothing is sent before
  // the first Next, which reports the query's failure.
  Cursor(const char* coll, const bson_t* filter, const bson_t* opts, int32_t batch);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next documents, at most `most` of them and, past the first, at most
  // about `bytes`; none at the end.
  std::expected<std::vector<Doc>, Error> Next(std::size_t most, std::size_t bytes);
  // Whether every document has been read.
  bool Done() const { return done_; }
  // For reads beside the cursor's (names of referred records).
  Copy& copy() { return copy_; }

 private:
  Copy copy_;
  mongoc_cursor_t* cur_ = nullptr;
  bool done_ = false;
};

// The same, each on a copy of its own. A read or upsert that fails at once
// with the server gone (a connection that died with a restarted server) is
// tried once more on a fresh connection.
std::expected<Doc, Error> FindOne(const char* coll, const bson_t* filter, const bson_t* opts = nullptr);
std::expected<std::vector<Doc>, Error> FindAll(const char* coll, const bson_t* filter,
                                               const bson_t* opts = nullptr);
std::expected<void, Error> InsertOne(const char* coll, const bson_t* doc);
std::expected<void, Error> InsertMany(const char* coll, const std::vector<Doc>& docs);
std::expected<int64_t, Error> UpdateOne(const char* coll, const bson_t* filter, const bson_t* update,
                                        bool upsert);

// Replaces the first match with `replacement` (no operators), inserting it
// when nothing matches and `upsert` is set. Returns the matched count
// (an insert counts as matched).
std::expected<int64_t, Error> ReplaceOne(Copy& copy, const char* coll, const bson_t* filter,
                                         const bson_t* replacement, bool upsert);

// Ensures one index: created when the collection has none on these keys,
// nothing changes when one with the same keys and options exists. The error
// is the server's or client's text.
std::expected<void, std::string> CreateIndex(Copy& copy, const char* coll, const char* name,
                                             const bson_t* keys, bool unique);

}  // namespace tv::mongo
