// The console collections against tarnvale-docstore with a SCRAM login:
// indexes, the default documents with their stored types, idempotence,
// per-collection seeding and the failure lines.
#include "tarnvale-admin-api/model/system/setup.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include "lib/digest/password.h"
#include <mongoc/mongoc.h>

#include <map>
#include <nlohmann/json.hpp>

#include "lib/mongo/session.h"
#include "lib/record/record.h"
#include "lib/testkit/docstore_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/default_documents.h"
#include "tarnvale-admin-api/model/system/logs.h"

namespace tadmin::model::system {
namespace {

namespace mongo = tv::mongo;

// Long enough to pass the length check of the seeding step, unlike the five-character password
// used further down to provoke the failure.
constexpr const char* kPassword = "first-Pa55";
constexpr const char* kSalt = "abcdEFGH12345678";

// Canonical extended JSON of every document, in stored order.
std::vector<nlohmann::json> Dump(const char* coll) {
  // The empty document matches everything. A failed read is recorded with EXPECT, because ASSERT
  // cannot be used in a function that returns a value; the caller then sees an empty list.
  auto docs = mongo::FindAll(coll, mongo::Doc().get());
  EXPECT_TRUE(docs) << coll;
  std::vector<nlohmann::json> out;
  if (docs)
    for (const auto& d : *docs) out.push_back(nlohmann::json::parse(tv::record::CanonicalJson(d.get())));
  return out;
}

// Returns the names sorted, so the expected lists must be written in alphabetical order and not in
// order of creation.
std::vector<std::string> IndexNames(const char* coll) {
  mongo::Copy copy;
  mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(copy.Collection(coll), nullptr);
  std::vector<std::string> names;
  const bson_t* d;
  while (mongoc_cursor_next(cur, &d)) {
    bson_iter_t it;
    // The server makes the "_id_" index by itself, so it is left out. The name points into the
    // cursor's current document and has to be copied before the next step of the cursor.
    if (bson_iter_init_find(&it, d, "name") && std::string(bson_iter_utf8(&it, nullptr)) != "_id_")
      names.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  // Destroyed while the session copy it reads through is still alive.
  mongoc_cursor_destroy(cur);
  std::sort(names.begin(), names.end());
  return names;
}

// Puts a raw document into a collection, past the record types, to stand for data from before the
// start-up. A failed ASSERT leaves only this function; the calling test goes on.
void Plant(const char* coll, const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &err);
  ASSERT_NE(b, nullptr) << err.message;
  ASSERT_TRUE(mongo::InsertOne(coll, b)) << coll;
  bson_destroy(b);
}

// Runs one document store per test suite and gives each test a database of its own, so a test
// starts with empty collections without having to clean up.
class ConsoleSetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = tv::testkit::DocstoreProcess::Start({"tarnvale", "db-pa55:word@", ""});
    // The fixture takes ownership of the process as a raw pointer, which TearDownTestSuite
    // deletes. The derived failure suite goes through the same pair of calls and gets its own
    // process.
    if (p) store_ = std::move(*p).release();
    else why_ = p.error();
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    // A store that could not be started skips the tests with the reason instead of failing them.
    if (!store_) GTEST_SKIP() << why_;
    // The database is named after the test. Parameterised tests have a slash in their name, which
    // a database name may not hold: "IndexThatDataViolatesEndsWithItsLine/Menu" becomes
    // "t_IndexThatDataViolatesEndsWithItsLine_Menu".
    std::string db = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : db)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    // The login's password contains a colon and an at sign, both of which have a meaning in a
    // connection URL, so connecting also depends on their being escaped.
    auto r = mongo::Connect({store_->UrlWithLogin("tarnvale", "db-pa55:word@", db), db, 10, 50});
    ASSERT_TRUE(r) << r.error();
  }

  static inline tv::testkit::DocstoreProcess* store_ = nullptr;
  static inline std::string why_;
};

// Follows a fresh database through two starts: the first must create the indexes and defaults, the
// second must leave every seeded document exactly as it was.
TEST_F(ConsoleSetupTest, FreshDatabaseGetsIndexesAndDefaultsOnce) {
  ASSERT_TRUE(EnsureCollections({kPassword, kSalt}));

  const std::map<std::string, std::vector<std::string>> want_indexes = {
      {DataPermsTableName, {"Index_menuId"}},
      {DepartmentTableName, {"Index_ParentId_Name"}},
      {MenuTableName, {"Index_Name"}},
      {LoginLogTableName, {"Index_ClientIp", "Index_CreateTime", "Index_UserName"}},
      {OperateLogTableName, {"Index_ClientIp", "Index_CreateTime", "Index_UserId"}},
      {RoleTableName, {"Index_RoleName"}},
      {RoleMenuTableName, {"Index_menuId"}},
      {UserTableName, {"Index_UserName"}},
      {UserRoleTableName, {"Index_UserId"}},
  };
  for (const auto& [coll, names] : want_indexes) EXPECT_EQ(IndexNames(coll.c_str()), names) << coll;

  // These dumps are also the reference for the comparison after the second start.
  auto menus = Dump(MenuTableName), roles = Dump(RoleTableName), links = Dump(RoleMenuTableName),
       users = Dump(UserTableName), user_roles = Dump(UserRoleTableName);
  // The sizes are asserted before the indexed accesses below, which would otherwise read past the
  // end of a short list.
  ASSERT_EQ(menus.size(), 25u);
  ASSERT_EQ(roles.size(), 1u);
  ASSERT_EQ(links.size(), 25u);
  ASSERT_EQ(users.size(), 1u);
  ASSERT_EQ(user_roles.size(), 1u);

  // Stored types as the console and the gateway's neighbours read them.
  const auto& first = menus[0];
  EXPECT_EQ(first["_id"]["$oid"], "60a46dbed70cf4217af30d30");
  // Canonical JSON names the stored type, so this tells a double 5.0 from an integer 5, which
  // plain JSON numbers would not show reliably.
  EXPECT_EQ(first["sortNo"], (nlohmann::json{{"$numberDouble", "5.0"}}));
  EXPECT_EQ(first["menuType"], (nlohmann::json{{"$numberInt", "0"}}));
  EXPECT_EQ(first["meta"]["componentName"], "NewPermissionList");
  EXPECT_TRUE(first["createTime"].contains("$date"));
  EXPECT_EQ(menus[4]["parentId"], "654b807fa54d75b2388b0450");  // device-list below row 19
  EXPECT_EQ(menus[24]["name"], "isystem-portMapping");
  EXPECT_EQ(links[0]["dataPermsIds"], nlohmann::json::array());  // an empty list, not a missing field
  EXPECT_EQ(links[4]["menuId"], "62a9e354b28a1b12a6412643");     // the link to no default menu
  EXPECT_EQ(links[24]["_id"]["$oid"], "672c2f9fc96b5035e1a5fdbf");
  for (const auto& l : links) EXPECT_NE(l["menuId"], "654b7ffaa54d75b2388b044f");  // portal-acl has no link
  EXPECT_EQ(roles[0]["roleCode"], "system_admin");
  EXPECT_EQ(roles[0]["inner"], true);
  EXPECT_EQ(user_roles[0]["userId"], kAdminUserId);
  EXPECT_EQ(user_roles[0]["roleId"], kSuperAdminRoleId);

  // The administrator's password is stored in the current (scrypt) form.
  const auto& admin = users[0];
  EXPECT_EQ(admin["username"], "admin");
  EXPECT_EQ(admin["sex"], (nlohmann::json{{"$numberInt", "1"}}));
  // The hash cannot be compared with a fixed string, so the test verifies the plain password
  // against it.
  EXPECT_EQ(tv::digest::VerifyPassword(kPassword, admin["password"].get<std::string>(), kSalt),
            tv::digest::PasswordMatch::Yes)
      << admin["password"];
  auto stored = mongo::FindOne(UserTableName, mongo::Doc().get());
  ASSERT_TRUE(stored);
  // Reads the stored user back into its record and writes it as JSON: the password is present in
  // the database but must not appear in that output, and the id must appear as "id".
  auto user_json = tv::record::ToJson(tv::record::FromBson<User>(stored->get()));
  EXPECT_FALSE(user_json.contains("password"));
  EXPECT_EQ(user_json["id"], kAdminUserId);
  // OperateLog overrides the JSON name of its id. An underscore sorts before lower-case letters,
  // so "_id" comes first whether keys are sorted or kept in field order.
  EXPECT_EQ(tv::record::ToJson(OperateLog{.Id = tv::record::ObjectId::Generate()}).begin().key(), "_id");

  // A second start, even with another initial password, changes nothing.
  ASSERT_TRUE(EnsureCollections({"another-password", kSalt}));
  EXPECT_EQ(Dump(MenuTableName), menus);
  EXPECT_EQ(Dump(RoleTableName), roles);
  EXPECT_EQ(Dump(RoleMenuTableName), links);
  // Covers the password hash and the timestamps too, so a user that had been written again would
  // show up here.
  EXPECT_EQ(Dump(UserTableName), users);
  EXPECT_EQ(Dump(UserRoleTableName), user_roles);
}

// One planted menu keeps the default menus out, while the other collections are still filled. The
// 25 role links are stored even though the menus they name are absent, because seeding does not
// check references.
TEST_F(ConsoleSetupTest, EachCollectionIsSeededOnItsOwn) {
  Plant(MenuTableName, R"({"name": "planted", "sortNo": 1.0})");
  ASSERT_TRUE(EnsureCollections({kPassword, kSalt}));
  EXPECT_EQ(Dump(MenuTableName).size(), 1u);  // only the menus stay as they were
  EXPECT_EQ(Dump(RoleTableName).size(), 1u);
  EXPECT_EQ(Dump(RoleMenuTableName).size(), 25u);
  EXPECT_EQ(Dump(UserTableName).size(), 1u);
  EXPECT_EQ(Dump(UserRoleTableName).size(), 1u);
}

// The run fails in the ninth of ten steps, which shows both sides of the rule: the password
// matters while there is no user, and is ignored as soon as there is one.
TEST_F(ConsoleSetupTest, InitialPasswordIsNeededOnlyToSeedTheAdministrator) {
  auto r = EnsureCollections({"short", kSalt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ADMIN_INITIAL_PASSWORD ")) << r.error();
  EXPECT_EQ(Dump(UserTableName).size(), 0u);
  EXPECT_EQ(Dump(RoleMenuTableName).size(), 25u);  // the steps before it stay done
  Plant(UserTableName, R"({"username": "someone"})");
  // Even an empty password passes now, because the planted user makes the count 1 and the seeding
  // callback is not called.
  EXPECT_TRUE(EnsureCollections({"", kSalt}));
}

// One collection with a unique index, a document that breaks the index when stored twice, and the
// start of the error line expected from it.
struct FailureCase {
  const char* name;
  const char* coll;
  const char* doc;  // planted twice
  const char* line;
};

// Reuses the fixture's store and per-test database, and adds the failure case as parameter.
class ConsoleSetupFailure : public ConsoleSetupTest, public ::testing::WithParamInterface<FailureCase> {};

// The two equal documents go in before the index exists, so both inserts succeed and the conflict
// appears only when the start-up tries to build the unique index.
TEST_P(ConsoleSetupFailure, IndexThatDataViolatesEndsWithItsLine) {
  const FailureCase& c = GetParam();
  Plant(c.coll, c.doc);
  Plant(c.coll, c.doc);
  auto r = EnsureCollections({kPassword, kSalt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(c.line)) << r.error();
  EXPECT_GT(r.error().size(), std::string(c.line).size());  // the store's text follows
}

// Only collections with a unique index are listed, since repeated documents do not violate the
// others. The prefixes fix the labels as well: "Department" and "Menu" are short, the rest are
// full collection names. The last argument turns the case name into the test's suffix, so names
// must be distinct and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleSetupFailure,
    ::testing::Values(
        FailureCase{"DataPerms", DataPermsTableName, R"({"menuId": "m"})", "System_DataPerms Create Index_menuId Failed: "},
        FailureCase{"Department", DepartmentTableName, R"({"parentId": "", "name": "ops", "status": 0})",
                    "Department Create Index_ParentId_Name Failed: "},
        FailureCase{"Menu", MenuTableName, R"({"name": "twice"})", "Menu Create Index_Name Failed: "},
        FailureCase{"Role", RoleTableName, R"({"roleName": "twice"})", "System_Role Create Index_RoleName Failed: "},
        FailureCase{"User", UserTableName, R"({"username": "twice"})", "System_User Create Index_UserName Failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tadmin::model::system
