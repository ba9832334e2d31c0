#pragma once
// Handler tests against the real thing: one tarnvale-docstore per test
// binary, a fresh database per test, the admin program's engine with a route
// table on a loopback port, and curl as the console.
#include <filesystem>
#include <memory>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/testkit/io_thread.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/router/route_table.h"

namespace tv::http {
class Server;
}

namespace tests::console_env {

inline constexpr const char* kJwtKey = "test-console-key";
inline constexpr const char* kSalt = "test-console-salt";
inline constexpr const char* kAccountSalt = "test-account-salt";

// An envelope as the console reads it.
struct Envelope {
  int status = 0;
  nlohmann::json body;  // null when the answer was not JSON
  std::string raw;
  int code() const { return body.is_object() ? body.value("code", -1) : -1; }
  std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
  const nlohmann::json& result() const { return body["result"]; }
};

class ConsoleEnv {
 public:
  // Connects the process's session to a fresh database named after the
  // running test, sets the test settings (salt, token key, an upload folder
  // of its own) and serves `table` (the program's own by default).
  explicit ConsoleEnv(const tadmin::router::RouteTable* table = nullptr);
  ~ConsoleEnv();

  const std::string& Base() const { return base_; }
  const std::filesystem::path& UploadDir() const { return uploads_; }

  // A token of the user with those role ids (comma-joined), made as the
  // sign-in makes it; a user of that id is stored (status 1) when the
  // database has none, and holds each role named (rights come from the
  // stored links, not the token). Without role ids the user holds the
  // built-in administrator role, which is stored when missing.
  static std::string TokenFor(const std::string& user_id, const std::string& role_ids = "");

  // GET or DELETE with a query ("a=1&b=2", sent as typed), or a JSON body
  // for POST and PUT; `token` empty sends none.
  Envelope Query(const std::string& method, const std::string& path, const std::string& query,
              const std::string& token) const;
  Envelope Json(const std::string& method, const std::string& path, const nlohmann::json& body,
             const std::string& token) const;
  // curl with its own arguments (multipart forms and the like).
  Envelope Curl(const std::string& method, const std::string& path, const std::vector<std::string>& args) const;

  // The indexes of the collections shared with the gateway (unique names,
  // one group per account, one policy per target) and the settings document.
  static void EnsureSharedCollections();
  // The store's processor time so far (DocstoreProcess::ProcessorTime).
  static std::chrono::milliseconds StoreProcessorTime();

  // Raw store access for fixtures and checks, in relaxed extended JSON
  // ({"$oid": ...}, {"$date": ...}).
  void InsertJson(const char* coll, const std::string& relaxed_json) const;
  std::vector<nlohmann::json> Docs(const char* coll, const std::string& filter_json = "{}") const;

 private:
  tv::testkit::TempDir tmp_;
  std::filesystem::path uploads_;
  tv::testkit::IoThread io_;
  std::unique_ptr<tv::http::Server> server_;
  std::string base_;
};

// One area of the console API (its route prefix) as a signed-in console
// user calls it, with the store reads the checks need.
struct ConsoleArea {
  const ConsoleEnv& env;
  std::string prefix;  // "/api/v1/vpn"
  std::string token = ConsoleEnv::TokenFor("5db002504da8ad2e24d0052d");

  // A JSON body (POST, PUT) or a query (GET, DELETE).
  Envelope Call(const std::string& method, const std::string& path, const nlohmann::json& body) const {
    return env.Json(method, prefix + path, body, token);
  }
  Envelope Get(const std::string& method, const std::string& path, const std::string& query) const {
    return env.Query(method, prefix + path, query, token);
  }
  std::vector<nlohmann::json> Docs(const char* coll, const nlohmann::json& filter = nlohmann::json::object()) const {
    return env.Docs(coll, filter.dump());
  }
  static std::string Id(const nlohmann::json& doc) { return doc["_id"]["$oid"]; }
};

}  // namespace tests::console_env
