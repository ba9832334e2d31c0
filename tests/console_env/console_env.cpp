/*
 * Puts the console's routes behind a real loopback server and lets tests call them and look at the
 * store. The constructor connects to a database for the running test, installs settings and auth,
 * then starts the server whose address the request helpers prefix to their paths. TokenFor writes
 * users, roles and links into the connected database, so a ConsoleEnv has to exist before it is
 * called. Answers come back through Parse as an Envelope, while InsertJson and Docs go to the
 * store without passing the server. The store process and settings belong to the whole process, so
 * each new environment overwrites the settings of the one before.
 */
#include "tests/console_env/console_env.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "lib/async/pools.h"
#include "lib/embed/embed.h"
#include "lib/http/server.h"
#include "lib/mongo/session.h"
#include "lib/record/record.h"
#include "lib/testkit/docstore_process.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/system/login.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/account/indexes.h"
#include "tarnvale-admin-api/model/device/indexes.h"
#include "tarnvale-admin-api/model/identity/indexes.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/default_documents.h"
#include "tarnvale-admin-api/model/portal/indexes.h"
#include "tarnvale-admin-api/model/vpn/indexes.h"
#include "tarnvale-admin-api/router/engine.h"

namespace tests::console_env {

using namespace tadmin;

namespace {

namespace fs = std::filesystem;

// The engine gets a pointer to this empty tree, so it lives at namespace scope, longer than any
// server.
const tv::embed::Tree kNoConsole{std::span<const tv::embed::File>()};

// Started on first use and ended with the test binary.
tv::testkit::DocstoreProcess& Store() {
  static std::unique_ptr<tv::testkit::DocstoreProcess> store = [] {
    auto p = tv::testkit::DocstoreProcess::Start();
    if (!p) {
      // The caller needs a reference to a running store, so there is nothing to return here. The
      // failure is recorded first so that the reason appears before the abort.
      ADD_FAILURE() << "tarnvale-docstore: " << p.error();
      std::abort();
    }
    return std::move(*p);
  }();
  return *store;
}

// Suite LoginTest with test Rejects/0 gives "t_LoginTest_Rejects_0"; outside a running test the
// name is "t_x_x".
std::string TestDatabase() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string db = std::string("t_") + (info ? info->test_suite_name() : "x") + "_" + (info ? info->name() : "x");
  for (char& c : db)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  // The prefix and the separator take 3 of the 60 characters, so suite and test names together
  // have to differ within their first 57.
  return db.substr(0, 60);
}

Envelope Parse(const tv::testkit::CurlResult& r) {
  Envelope out;
  out.status = r.status;
  out.raw = r.body;
  // Parsing without exceptions marks bad input as discarded. It becomes null here, which makes
  // Envelope::code() return -1 instead of throwing.
  out.body = nlohmann::json::parse(r.body, nullptr, false);
  if (out.body.is_discarded()) out.body = nullptr;
  return out;
}

std::vector<std::string> TokenArgs(const std::string& token) {
  if (token.empty()) return {};
  return {"-H", std::string("X-Access-Token: ") + config::ProjName + " " + token};
}

}  // namespace

ConsoleEnv::ConsoleEnv(const router::RouteTable* table) {
  const std::string db = TestDatabase();
  auto c = tv::mongo::Connect({Store().Url(db), db, 30, 50});
  if (!c) ADD_FAILURE() << "connect: " << c.error();

  uploads_ = tmp_ / "uploads";
  fs::create_directories(uploads_);
  config::Settings s;
  s.JwtSecretKey = kJwtKey;
  s.Salt = kSalt;
  s.AccountSalt = kAccountSalt;
  s.AppSecret = "test-app-secret";
  s.StaticFilePath = uploads_.string();
  s.StaticFileURLPrefix = "/upload/";
  s.DataBaseName = db;
  config::SetForTest(std::move(s));
  middleware::InitAuth(middleware::DefaultAuth(kJwtKey));
  // The tests of one binary share the process and its loopback source.
  controller::system::SignInThrottle().Clear();

  auto engine = router::NewEngine(table ? *table : router::Table(),
                                  {&kNoConsole, "/upload/", uploads_.string(), middleware::TokenCheck()});
  // Port 0 lets the system choose a free port; the real number is read back below for base_.
  auto srv = tv::http::Server::Listen(io_.io(), "127.0.0.1:0", engine, {});
  if (!srv) {
    ADD_FAILURE() << "listen: " << srv.error();
    return;
  }
  server_ = std::move(*srv);
  server_->Start([](std::string) {});
  base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
}

ConsoleEnv::~ConsoleEnv() {
  // The server goes first so that no new request can queue work while the pools are drained.
  server_.reset();
  // Work a handler left behind (log records written after the answer) may
  // still be on the worker pools; it completes on this io_context, which
  // must outlive it.
  for (int i = 0; i < 3; ++i) {
    // One pass may not be enough: work finishing on the io_context can put more on the pools. The
    // short sleep gives it time to do so before the next pass looks.
    tv::async::WaitAllIdle(std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  io_.Stop();
}

std::string ConsoleEnv::TokenFor(const std::string& user_id, const std::string& role_ids) {
  // A token names a user who signed in: one is made, signed in and not
  // frozen, unless the test already has it.
  if (auto id = tv::record::ObjectId::FromHex(user_id); id && tv::record::IsObjectIdHex(user_id)) {
    bson_oid_t oid;
    bson_oid_init_from_data(&oid, id->bytes.data());
    tv::mongo::Doc filter(BCON_NEW("_id", BCON_OID(&oid)));
    // The id is part of the name, so users made for different ids never collide on username.
    const std::string name = "console-" + user_id;
    tv::mongo::Doc update(
        BCON_NEW("$setOnInsert", "{", "username", BCON_UTF8(name.c_str()), "status", BCON_INT32(1), "}"));
    tv::mongo::Copy db;
    auto r = tv::mongo::UpdateOne(db, model::system::UserTableName, filter.get(), update.get(), true);
    EXPECT_TRUE(r) << r.error().text;
  }
  tv::mongo::Copy db;
  auto upsert = [&db](const char* coll, tv::mongo::Doc filter, tv::mongo::Doc update) {
    auto r = tv::mongo::UpdateOne(db, coll, filter.get(), update.get(), true);
    EXPECT_TRUE(r) << r.error().text;
  };
  std::vector<std::string> held;
  // Splits at commas. For two 24-digit ids the first comma is at 24, so the second part starts at
  // 25 and runs to the end, 49; start then becomes 50 and the loop ends. Parts that are not object
  // ids are skipped.
  for (size_t start = 0; start <= role_ids.size();) {
    size_t comma = std::min(role_ids.find(',', start), role_ids.size());
    std::string id = role_ids.substr(start, comma - start);
    if (tv::record::IsObjectIdHex(id)) held.push_back(std::move(id));
    start = comma + 1;
  }
  // Tests the argument, not held: a list with only malformed ids yields a user without roles, not
  // an administrator.
  if (role_ids.empty()) {
    held.push_back(model::system::kSuperAdminRoleId);
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, model::system::kSuperAdminRoleId);
    upsert(model::system::RoleTableName, tv::mongo::Doc(BCON_NEW("_id", BCON_OID(&oid))),
           tv::mongo::Doc(BCON_NEW("$setOnInsert", "{", "roleName", BCON_UTF8("超级管理员"), "roleCode",
                                   BCON_UTF8(model::system::kSuperAdminRoleCode), "inner", BCON_BOOL(true), "}")));
  }
  for (const auto& role : held) {
    // The link's own two fields are the filter, so asking for a token again finds the same link
    // and adds no duplicate.
    tv::mongo::Doc link(BCON_NEW("userId", BCON_UTF8(user_id.c_str()), "roleId", BCON_UTF8(role.c_str())));
    upsert(model::system::UserRoleTableName, std::move(link),
           tv::mongo::Doc(BCON_NEW("$set", "{", "userId", BCON_UTF8(user_id.c_str()), "roleId", BCON_UTF8(role.c_str()), "}")));
  }
  auto t = middleware::CreateToken(user_id, role_ids);
  EXPECT_TRUE(t) << t.error();
  // After a failure the empty string makes the request helpers send no token header at all.
  return t ? t->token : std::string();
}

Envelope ConsoleEnv::Query(const std::string& method, const std::string& path, const std::string& query,
                        const std::string& token) const {
  std::string url = base_ + path + (query.empty() ? "" : "?" + query);
  return Parse(tv::testkit::Curl(method, url, TokenArgs(token)));
}

Envelope ConsoleEnv::Json(const std::string& method, const std::string& path, const nlohmann::json& body,
                       const std::string& token) const {
  auto args = TokenArgs(token);
  // curl would read a value starting with '@' as a file name; dumped JSON cannot start with that
  // character.
  args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
  return Parse(tv::testkit::Curl(method, base_ + path, args));
}

// No token is added here; a caller that needs one passes the header among args.
Envelope ConsoleEnv::Curl(const std::string& method, const std::string& path,
                       const std::vector<std::string>& args) const {
  return Parse(tv::testkit::Curl(method, base_ + path, args));
}

std::chrono::milliseconds ConsoleEnv::StoreProcessorTime() { return Store().ProcessorTime(); }

void ConsoleEnv::EnsureSharedCollections() {
  for (auto ensure : {model::identity::EnsureIndexes, model::vpn::EnsureIndexesAndSetting,
                      model::portal::EnsureIndexes, model::account::EnsureIndexes, model::device::EnsureIndexes}) {
    // ASSERT_TRUE returns at the first failure, so later steps do not run on a half-prepared
    // database.
    auto r = ensure();
    ASSERT_TRUE(r) << r.error();
  }
}

void ConsoleEnv::InsertJson(const char* coll, const std::string& relaxed_json) const {
  bson_error_t err;
  tv::mongo::Doc d(bson_new_from_json(reinterpret_cast<const uint8_t*>(relaxed_json.data()),
                                      static_cast<ssize_t>(relaxed_json.size()), &err));
  // Malformed JSON gives a null document, and nothing is inserted.
  ASSERT_NE(d.get(), nullptr) << err.message << ": " << relaxed_json;
  auto r = tv::mongo::InsertOne(coll, d.get());
  ASSERT_TRUE(r) << r.error().text;
}

std::vector<nlohmann::json> ConsoleEnv::Docs(const char* coll, const std::string& filter_json) const {
  bson_error_t err;
  tv::mongo::Doc f(bson_new_from_json(reinterpret_cast<const uint8_t*>(filter_json.data()),
                                      static_cast<ssize_t>(filter_json.size()), &err));
  std::vector<nlohmann::json> out;
  if (!f.get()) {
    ADD_FAILURE() << err.message;
    return out;
  }
  auto docs = tv::mongo::FindAll(coll, f.get());
  EXPECT_TRUE(docs) << docs.error().text;
  if (docs)
    for (const auto& d : *docs) {
      // The text is allocated by libbson and has to be released with bson_free once parsed.
      char* text = bson_as_relaxed_extended_json(d.get(), nullptr);
      out.push_back(nlohmann::json::parse(text));
      bson_free(text);
    }
  return out;
}

}  // namespace tests::console_env
