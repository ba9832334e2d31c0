#pragma once
// The process-wide database session on a client pool, and the per-operation
// copy every store call works on. All calls block: run them on the worker pool.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

struct _bson_t;
typedef struct _bson_t bson_t;
struct _mongoc_client_t;
typedef struct _mongoc_client_t mongoc_client_t;
struct _mongoc_collection_t;
typedef struct _mongoc_collection_t mongoc_collection_t;

namespace tvpn::internal::common::mongo {

inline constexpr const char* kNotFound = "not found";

// A store failure. Callers tell "not found" apart from every other error.
struct Error {
  bool not_found = false;
  std::string text;
  static Error NotFound() { return {true, kNotFound}; }
  static Error Other(std::string t) { return {false, std::move(t)}; }
};

struct Options {
  std::string url;          // with credentials; never printed
  std::string database;
  int64_t timeout_seconds = 30;
  int64_t pool_limit = 50;
};

// Connects the process-wide session and pings the server. The error text
// never holds the URL or the password.
std::expected<void, std::string> Connect(const Options& opts);
// The start-up form: on failure prints the logger line to standard error
// and ends the process with status 1.
void ConnectOrExit(const Options& opts);
bool Connected();
const std::string& DatabaseName();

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

// A copy of the session: one pooled connection, handed back on every path.
class Copy {
 public:
  Copy();
  ~Copy();
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  bool ok() const { return client_ != nullptr; }
  // Owned by the copy; valid until it ends.
  mongoc_collection_t* Collection(const char* name);

 private:
  mongoc_client_t* client_ = nullptr;
  std::vector<mongoc_collection_t*> colls_;
};

// Single operations, each on its own copy. opts holds sort, limit and the like.
std::expected<Doc, Error> FindOne(const char* coll, const bson_t* filter, const bson_t* opts = nullptr);
std::expected<std::vector<Doc>, Error> FindAll(const char* coll, const bson_t* filter,
                                               const bson_t* opts = nullptr);
std::expected<void, Error> InsertOne(const char* coll, const bson_t* doc);
std::expected<void, Error> InsertMany(const char* coll, const std::vector<Doc>& docs);  // ordered
// Returns the number of matched documents (upserts count as matched).
std::expected<int64_t, Error> UpdateOne(const char* coll, const bson_t* filter, const bson_t* update,
                                        bool upsert);

// Ensures one index on a copy. The error is the server's or client's text.
std::expected<void, std::string> CreateIndex(Copy& copy, const char* coll, const char* name,
                                             const bson_t* keys, bool unique);

}  // namespace tvpn::internal::common::mongo
