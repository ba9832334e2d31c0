/*
 * Wraps the C driver so that tests can write commands, filters and documents as JSON text and get
 * back owned C++ values. Text goes through Json into a Bson, a TestClient method passes that to
 * the driver, and the outcome returns as a CommandResult, a count or a list of JSON strings.
 * Driver handles for collections and cursors live only within one call. The methods share a single
 * connection handle, which the driver does not allow two threads to use at once, so each thread
 * needs its own TestClient.
 */
#pragma once
// A thin libmongoc client for tests against a running tarnvale-docstore.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/bson/plain_types.h"

namespace docstore::testing {

// Documents allocated by libbson must be released with bson_destroy, not delete; this makes
// unique_ptr do so.
struct BsonFree {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using Bson = std::unique_ptr<tv::bson::Document, BsonFree>;

// Relaxed extended JSON to BSON; aborts the test binary on a typo.
inline Bson Json(const std::string& json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                                 &error);
  // Aborting here means callers can use the result without a null check.
  if (!b) {
    fprintf(stderr, "bad JSON in test: %s: %s\n", json.c_str(), error.message);
    abort();
  }
  return Bson(b);
}

inline std::string ToJson(const bson_t* b) {
  // The string belongs to libbson and is released with bson_free after copying. Relaxed form
  // prints 32-bit and 64-bit integers alike, so comparing this text does not tell them apart.
  char* s = bson_as_relaxed_extended_json(b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

// code and message are filled only when ok is false. ok speaks for the command as a whole: an
// update whose statement failed can still be ok, with the failure listed under writeErrors in
// reply.
struct CommandResult {
  bool ok = false;
  uint32_t code = 0;
  std::string message;
  Bson reply;
};

class TestClient {
 public:
  explicit TestClient(const std::string& url) {
    // The driver must be initialised once before any other use. A function-local static does that
    // on first construction, even if two threads build their clients together.
    static const bool initialised = [] {
      mongoc_init();
      return true;
    }();
    (void)initialised;
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(url.c_str(), &error);
    if (uri) {
      // Caps the search for a usable server at 10 seconds, below the driver's default of 30.
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 10000);
      client_ = mongoc_client_new_from_uri(uri);
      // The client keeps its own copy of the URI, so this one can go.
      mongoc_uri_destroy(uri);
    }
  }
  ~TestClient() {
    if (client_) mongoc_client_destroy(client_);
  }
  // A copy would destroy the same driver handle twice.
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  mongoc_client_t* get() const { return client_; }

  CommandResult Command(const std::string& db, const std::string& json) const {
    Bson cmd = Json(json);
    return Command(db, cmd.get());
  }
  CommandResult Command(const std::string& db, const bson_t* cmd) const {
    CommandResult r;
    bson_t reply;
    bson_error_t error;
    r.ok = mongoc_client_command_simple(client_, db.c_str(), cmd, nullptr, &reply, &error);
    if (!r.ok) {
      r.code = error.code;
      r.message = error.message;
    }
    // The driver initialises reply on failure too, so it is copied either way. The copy is on the
    // heap and outlives this stack document, which still needs its own destroy.
    r.reply = Bson(bson_copy(&reply));
    bson_destroy(&reply);
    return r;
  }

  // Documents of a find, as relaxed JSON, in the order returned.
  std::vector<std::string> Find(const std::string& db, const std::string& coll, const std::string& filter,
                                const std::string& opts = "{}", std::string* error_out = nullptr) const {
    mongoc_collection_t* c = mongoc_client_get_collection(client_, db.c_str(), coll.c_str());
    Bson f = Json(filter), o = Json(opts);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, f.get(), o.get(), nullptr);
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) out.push_back(ToJson(doc));
    bson_error_t error;
    // The loop ends both at the last document and on an error; only this call tells them apart. On
    // success error_out is left untouched.
    if (mongoc_cursor_error(cursor, &error) && error_out) *error_out = error.message;
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(c);
    return out;
  }

  int64_t Count(const std::string& db, const std::string& coll, const std::string& filter) const {
    mongoc_collection_t* c = mongoc_client_get_collection(client_, db.c_str(), coll.c_str());
    Bson f = Json(filter);
    bson_error_t error;
    // Gives -1 if the driver reports an error.
    int64_t n = mongoc_collection_count_documents(c, f.get(), nullptr, nullptr, nullptr, &error);
    mongoc_collection_destroy(c);
    return n;
  }

  // insert_one; returns the error (code 0 and empty message on success).
  CommandResult InsertOne(const std::string& db, const std::string& coll, const std::string& json) const {
    mongoc_collection_t* c = mongoc_client_get_collection(client_, db.c_str(), coll.c_str());
    Bson doc = Json(json);
    CommandResult r;
    bson_t reply;
    bson_error_t error;
    r.ok = mongoc_collection_insert_one(c, doc.get(), nullptr, &reply, &error);
    if (!r.ok) {
      r.code = error.code;
      r.message = error.message;
    }
    r.reply = Bson(bson_copy(&reply));
    bson_destroy(&reply);
    mongoc_collection_destroy(c);
    return r;
  }

 private:
  mongoc_client_t* client_ = nullptr;
};

// The _id values of documents as ToJson prints them, each followed by a space.
inline std::string Ids(const std::vector<std::string>& docs) {
  std::string out;
  for (const auto& d : docs) {
    // Relies on the spacing ToJson produces and on another field following _id, since the value
    // ends at the next comma. In { "_id" : 11, "k" : 2 } the key is at 2 and the comma at 12, so
    // 12 - 2 - 8 = 2 characters, "11", are taken.
    auto pos = d.find("\"_id\" : ");
    out += d.substr(pos + 8, d.find(',', pos) - pos - 8) + " ";
  }
  return out;
}

}  // namespace docstore::testing
