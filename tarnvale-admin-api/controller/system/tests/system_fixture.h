#pragma once
// The seeded console (default menus, role and administrator) behind the
// program's routes, and the administrator's calls below /api/v1/sys.
#include <gtest/gtest.h>

#include <string>

#include "lib/mongo/session.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/default_documents.h"
#include "tarnvale-admin-api/model/system/setup.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::system {

namespace ms = model::system;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seeded = ms::EnsureCollections({"initial-Pass-1", tests::console_env::kSalt});
    ASSERT_TRUE(seeded) << seeded.error();
    token = ConsoleEnv::TokenFor(ms::kAdminUserId, ms::kSuperAdminRoleId);
  }

  // A JSON body (POST, PUT) below /api/v1/sys.
  Envelope Call(const std::string& method, const std::string& path, const nlohmann::json& body) {
    return env.Json(method, "/api/v1/sys" + path, body, token);
  }
  // A query (GET, DELETE) below /api/v1/sys.
  Envelope Get(const std::string& method, const std::string& path, const std::string& query) {
    return env.Query(method, "/api/v1/sys" + path, query, token);
  }
  std::vector<nlohmann::json> Docs(const char* coll, const nlohmann::json& filter = nlohmann::json::object()) {
    return env.Docs(coll, filter.dump());
  }
  static std::string Id(const nlohmann::json& doc) { return doc["_id"]["$oid"]; }
  void Clear(const char* coll) {
    tv::mongo::Copy db;
    tv::mongo::Doc all;
    auto r = tv::mongo::DeleteMany(db, coll, all.get());
    ASSERT_TRUE(r) << r.error().text;
  }
  // A query as typed, with blanks and brackets escaped for the URL.
  static std::string Escaped(std::string q) {
    std::string out;
    for (char ch : q) out += ch == ' ' ? "%20" : ch == '[' ? "%5B" : ch == ']' ? "%5D" : std::string(1, ch);
    return out;
  }

  ConsoleEnv env;
  std::string token;
};

}  // namespace tadmin::controller::system
