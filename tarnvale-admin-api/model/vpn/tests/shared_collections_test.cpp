// The admin program's start-up of the collections it shares with the
// gateway: the 26 named indexes in their order, the settings seed, and the
// failure line of an index that existing data violates.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <nlohmann/json.hpp>

#include "lib/model/collections.h"
#include "lib/model/indexes.h"
#include "lib/mongo/session.h"
#include "lib/record/record.h"
#include "lib/testkit/docstore_process.h"
#include "tarnvale-admin-api/model/account/indexes.h"
#include "tarnvale-admin-api/model/device/indexes.h"
#include "tarnvale-admin-api/model/identity/indexes.h"
#include "tarnvale-admin-api/model/portal/indexes.h"
#include "tarnvale-admin-api/model/vpn/indexes.h"

namespace tadmin::model {
namespace {

namespace mongo = tv::mongo;
using namespace tv::model::collections;

// Runs the five steps in a fixed order and returns the first error unchanged. The vpn step comes
// last, so the settings seed is reached after the other four have succeeded.
std::expected<void, std::string> StartUpSteps() {
  // The braced list makes auto deduce one function pointer type, so a step added here needs the
  // same signature as the others.
  for (auto step : {account::EnsureIndexes, device::EnsureIndexes, identity::EnsureIndexes, portal::EnsureIndexes,
                    vpn::EnsureIndexesAndSetting})
    if (auto r = step(); !r) return r;
  return {};
}

// "collection.index" of every named index, in the store's order.
std::vector<std::string> AllIndexes() {
  std::vector<std::string> out;
  mongo::Copy copy;
  for (const auto& c : tv::model::SharedIndexes()) {
    mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(copy.Collection(c.collection), nullptr);
    // The cursor owns the document d points to, and the next call to mongoc_cursor_next may
    // invalidate it, so the name is copied into a string inside the loop.
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) {
      bson_iter_t it;
      // MongoDB creates the _id_ index by itself; leaving it out keeps the result to the indexes
      // the start-up steps ask for.
      if (bson_iter_init_find(&it, d, "name") && std::string(bson_iter_utf8(&it, nullptr)) != "_id_")
        out.push_back(std::string(c.collection) + "." + bson_iter_utf8(&it, nullptr));
    }
    // The find call hands the cursor to its caller, so it is destroyed once per collection.
    mongoc_cursor_destroy(cur);
  }
  return out;
}

std::vector<std::string> Settings() {
  std::vector<std::string> out;
  auto docs = mongo::FindAll(SettingTableName, mongo::Doc().get());
  if (docs)
    for (const auto& d : *docs) out.push_back(tv::record::CanonicalJson(d.get()));
  return out;
}

class SharedCollectionsTest : public ::testing::Test {
 protected:
  // Without a store process the test is skipped, not failed; a store that starts but refuses the
  // connection is a failure.
  void SetUp() override {
    auto p = tv::testkit::DocstoreProcess::Start({"tarnvale", "pw-for-test", ""});
    if (!p) GTEST_SKIP() << p.error();
    store = std::move(*p);
    auto r = mongo::Connect({store->UrlWithLogin("tarnvale", "pw-for-test", "tarnvale"), "tarnvale", 10, 50});
    ASSERT_TRUE(r) << r.error();
  }
  // GoogleTest builds a new fixture object for each test, so the two tests start their own
  // processes and share no documents.
  std::unique_ptr<tv::testkit::DocstoreProcess> store;
};

TEST_F(SharedCollectionsTest, EmptyDatabaseGetsTheIndexesAndOneSettingsDocument) {
  ASSERT_TRUE(StartUpSteps());
  EXPECT_EQ(AllIndexes(), (std::vector<std::string>{
                              "Account_DeviceAuth.Index_AccountId", "Account_DeviceAuth.Index_DeviceCode",
                              "Account_DeviceAuth.Index_CreateTime",
                              "Account_LoginLog.Index_AccountName", "Account_LoginLog.Index_Phone",
                              "Account_LoginLog.Index_DeviceCode", "Account_LoginLog.Index_ClientIp",
                              "Account_LoginLog.Index_CreateTime", "Device.Index_DeviceCode", "Device.Index_CreateTime",
                              "Identity_Account.Index_Name", "Identity_AccountGroup.Index_AccountId",
                              "Identity_AccountGroup.Index_GroupId", "Identity_Group.Index_Name",
                              "Portal_ApplicationCategory.Index_CategoryId",
                              "Portal_ApplicationCategory.Index_ApplicationId", "Portal_Category.Index_Name",
                              "VPN_AccessLog.Index_AccountId", "VPN_AccessLog.Index_SrcIp", "VPN_AccessLog.Index_DstIp",
                              "VPN_AccessLog.Index_CreateTime", "VPN_ActiveLog.Index_CreateTime",
                              "VPN_IpMap.Index_IpAddr", "VPN_IpMap.Index_MacAddr", "VPN_Policy.Index_Name",
                              "VPN_Policy.Index_Type_SourceId"}));
  auto settings = Settings();
  ASSERT_EQ(settings.size(), 1u);
  auto doc = nlohmann::json::parse(settings[0]);
  EXPECT_EQ(doc["banner"], "");
  EXPECT_EQ(doc["letsEncrypt"]["renew"], false);
  EXPECT_EQ(doc["letsEncrypt"]["dnsprovider"]["aliyun"]["apiKey"], "");
  // The seed stamps both times with Time::Now(), so createTime must differ from this date, which
  // lies far before 1970.
  EXPECT_NE(doc["createTime"], nlohmann::json::parse(R"({"$date":{"$numberLong":"-62135596800000"}})"));

  // A restart changes nothing, the settings document's createTime included.
  ASSERT_TRUE(StartUpSteps());
  // Compares the whole canonical text of every settings document, so a second seed or a rewritten
  // field would show up here.
  EXPECT_EQ(Settings(), settings);
  EXPECT_EQ(AllIndexes().size(), 26u);
}

TEST_F(SharedCollectionsTest, ViolatedUniqueIndexEndsWithItsLine) {
  // Both documents go in before any index exists, so the equal names are accepted now and collide
  // when Index_Name is built.
  for (int i = 0; i < 2; ++i) {
    mongo::Doc d;
    BSON_APPEND_UTF8(d.get(), "name", "same");
    ASSERT_TRUE(mongo::InsertOne(CategoryTableName, d.get()));
  }
  // The portal step is fourth of five: the account, device and identity steps pass, then this one
  // stops the run before vpn.
  auto r = StartUpSteps();
  ASSERT_FALSE(r);
  // Matches just the prefix, since the rest is the store's own error text.
  EXPECT_TRUE(r.error().starts_with("Portal_Category Create Index_Name Failed: ")) << r.error();
  EXPECT_TRUE(Settings().empty());  // the steps after it did not run
}

}  // namespace
}  // namespace tadmin::model
