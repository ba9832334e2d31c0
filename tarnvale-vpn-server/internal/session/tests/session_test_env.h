#pragma once
// A tarnvale-docstore for the session tests, the gateway's database session
// on it, and helpers to read and write its collections.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "lib/testkit/docstore_process.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/common/mongo/session.h"
#include "tarnvale-vpn-server/internal/model/indexes.h"

namespace tvpn::internal::session::test_env {

namespace mongo = internal::common::mongo;
using nlohmann::json;

inline const char* kTestDatabase = "tvpn_session_test";

// Settings with the default pool and limits.
inline config::Settings BaseSettings() {
  config::Settings s;
  s.Ipv4CIDR = "10.100.0.0/20";
  s.Ipv4Gateway = "10.100.0.1";
  s.Ipv4Start = "10.100.0.2";
  s.Ipv4End = "10.100.15.254";
  s.MaxClient = 200;
  s.MaxAccountClient = 3;
  s.Mtu = 1460;
  s.SessionTimeout = 3600;
  return s;
}

class StoreEnv {
 public:
  // Empty when the store is up; else why the test must skip.
  static std::string Ensure() {
    static std::string why = Start();
    return why;
  }
  static tv::testkit::DocstoreProcess* Server() { return server().get(); }
  // Connects the gateway's session to the shared server again (after a test
  // pointed it elsewhere).
  static void Reconnect() {
    auto r = mongo::Connect({server()->Url(), kTestDatabase, 30, 50});
    ASSERT_TRUE(r) << r.error();
  }

 private:
  static std::unique_ptr<tv::testkit::DocstoreProcess>& server() {
    static std::unique_ptr<tv::testkit::DocstoreProcess> p;
    return p;
  }
  static std::string Start() {
    if (!std::filesystem::exists(tv::testkit::DocstoreBinary()))
      return "tarnvale-docstore is not built at " + tv::testkit::DocstoreBinary();
    auto started = tv::testkit::DocstoreProcess::Start();
    if (!started) return "tarnvale-docstore did not start: " + started.error();
    server() = std::move(*started);
    auto c = mongo::Connect({server()->Url(), kTestDatabase, 30, 50});
    if (!c) return "cannot reach tarnvale-docstore: " + c.error();
    if (auto r = model::EnsureIndexesBeforeCertificate(); !r) return r.error();
    if (auto r = model::EnsureIndexesAfterCertificate(); !r) return r.error();
    return {};
  }
};

#define TVPN_REQUIRE_STORE()                                           \
  do {                                                                 \
    if (auto why = ::tvpn::internal::session::test_env::StoreEnv::Ensure(); !why.empty()) \
      GTEST_SKIP() << why;                                             \
  } while (0)

inline bson_t* FromJson(const json& j) {
  const std::string text = j.dump();
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &err);
  EXPECT_NE(b, nullptr) << err.message;
  return b;
}

inline void DeleteAll(const char* coll, const json& filter = json::object()) {
  mongo::Copy copy;
  ASSERT_TRUE(copy.ok());
  bson_t* f = FromJson(filter);
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_delete_many(copy.Collection(coll), f, nullptr, nullptr, &err)) << err.message;
  bson_destroy(f);
}

// Inserts a document given in extended JSON ({"$oid": ...}, {"$date": ...}).
inline void Insert(const char* coll, const json& doc) {
  mongo::Copy copy;
  ASSERT_TRUE(copy.ok());
  bson_t* d = FromJson(doc);
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_one(copy.Collection(coll), d, nullptr, nullptr, &err)) << err.message;
  bson_destroy(d);
}

// The matching documents in relaxed extended JSON.
inline std::vector<json> Find(const char* coll, const json& filter = json::object()) {
  mongo::Copy copy;
  std::vector<json> out;
  if (!copy.ok()) return out;
  bson_t* f = FromJson(filter);
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(copy.Collection(coll), f, nullptr, nullptr);
  const bson_t* d;
  while (mongoc_cursor_next(cur, &d)) {
    char* text = bson_as_relaxed_extended_json(d, nullptr);
    out.push_back(json::parse(text));
    bson_free(text);
  }
  mongoc_cursor_destroy(cur);
  bson_destroy(f);
  return out;
}

// I/O threads for the coroutines under test.
inline boost::asio::thread_pool& Io() {
  static boost::asio::thread_pool pool(3);
  return pool;
}

// Runs the coroutine on the I/O threads and waits for its result.
template <class T>
T Await(boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(Io(), std::move(aw), boost::asio::use_future).get();
}
inline void Await(boost::asio::awaitable<void> aw) {
  boost::asio::co_spawn(Io(), std::move(aw), boost::asio::use_future).get();
}

}  // namespace tvpn::internal::session::test_env
