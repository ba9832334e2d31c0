// Stored forms and store queries against our document server.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <functional>
#include <map>

#include "lib/model/collections.h"
#include "lib/model/ip_map.h"
#include "tarnvale-vpn-server/internal/model/indexes.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/model/tests/store_env.h"

namespace tvpn::internal::model {
namespace {

namespace mongo = common::mongo;
using namespace tv::model::collections;
using tv::model::AccountGroup;
using tv::model::IpMap;
using testing::Docstore;
using Types = std::map<std::string, std::string>;

// Runs the store's calls against a live document server and compares what is stored or returned
// with fixed expectations. Test data enters either through the shared record code, as raw JSON, or
// through the store's own write calls; results are read back by store queries or, where the raw
// form matters, directly through the mongo session. The tests share one server process, but each
// connects to a database named after itself, so none sees another's documents. Tables of cases
// carry most of the expectations, and their rows run in order against the same data.
const Time kT{1700000000123};

// Key path -> stored type, from the canonical extended JSON of a document.
void Flatten(const nlohmann::json& v, const std::string& path, Types& out) {
  // Plain JSON kinds are tested first, then the one-key wrappers of extended JSON, and real
  // subdocuments last: without that order a date would be recorded as a document and the walk
  // would go down into its $date key. For example {"acl": [{"port": {"$numberInt": "443"}}]} gives
  // acl = array, acl.0 = document and acl.0.port = int32.
  if (v.is_string()) out[path] = "text";
  else if (v.is_boolean()) out[path] = "bool";
  else if (v.is_null()) out[path] = "null";
  else if (v.is_array()) {
    // The array gets an entry of its own before its elements, so an empty one still shows up in
    // the result.
    out[path] = "array";
    for (size_t i = 0; i < v.size(); ++i) Flatten(v[i], path + "." + std::to_string(i), out);
  } else if (v.contains("$oid")) out[path] = "oid";
  else if (v.contains("$numberInt")) out[path] = "int32";
  else if (v.contains("$numberLong")) out[path] = "int64";
  else if (v.contains("$date")) out[path] = "date";
  else if (v.contains("$binary")) out[path] = "binary";
  else if (v.contains("$numberDouble")) out[path] = "double";
  else {
    // The root has an empty path and gets no entry.
    if (!path.empty()) out[path] = "document";
    // Keys of the root stand alone; deeper ones are joined to their parent's path with a dot.
    for (auto it = v.begin(); it != v.end(); ++it) Flatten(*it, path.empty() ? it.key() : path + "." + it.key(), out);
  }
}

// Describes only the first document of the collection, so the caller should have stored just one
// there. A failed read or an empty collection gives an empty map, which then also fails the
// caller's comparison. The check is an EXPECT because gtest's ASSERT macros need a function that
// returns void.
Types StoredTypes(const char* coll) {
  mongo::Doc filter;
  auto docs = mongo::FindAll(coll, filter.get());
  EXPECT_TRUE(docs) << coll;
  if (!docs || docs->empty()) return {};
  Types t;
  Flatten(nlohmann::json::parse(tv::record::CanonicalJson(docs->front().get())), "", t);
  return t;
}

// Stores a record in the form the shared record code gives it, without passing through the
// gateway's store calls. A failed ASSERT in here ends only this helper; the calling test is marked
// failed but goes on.
template <class R>
void Insert(const char* coll, const R& r) {
  mongo::Doc d;
  tv::record::ToBson(r, d.get());
  auto res = mongo::InsertOne(coll, d.get());
  ASSERT_TRUE(res) << res.error().text;
}

// Stores a document exactly as written, for forms that ToBson would not produce: other key orders,
// missing keys, other integer widths. Types can be forced with extended JSON such as
// {"$numberLong": "1"}.
void InsertJson(const char* coll, const std::string& json) {
  bson_error_t err;
  // bson_new_from_json returns null on malformed JSON and fills err, so the pointer is checked
  // before the insert uses it.
  mongo::Doc d(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &err));
  ASSERT_NE(d.get(), nullptr) << err.message;
  ASSERT_TRUE(mongo::InsertOne(coll, d.get()));
}

// Starts the server once for the suite and reconnects the process-wide session before each test.
// The database name comes from the suite and test names, for example
// t_StoreTest_ZeroTimeRoundTrip, so tests may assume empty collections and insert the same ids
// again.
class StoreTest : public ::testing::Test {
 protected:
  // When the start fails, store_ stays null and why_ keeps the reason for SetUp to report.
  static void SetUpTestSuite() { store_ = Docstore::Start(&why_).release(); }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  // A skip here, or a fatal failure inside ConnectFresh, keeps gtest from running the test body.
  void SetUp() override {
    if (!store_) GTEST_SKIP() << why_;
    store_->ConnectFresh();
  }
  // Owned by the suite: taken out of its unique_ptr in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static inline Docstore* store_ = nullptr;
  static inline std::string why_;
};

// Puts one document in each collection and compares its full set of key paths and types with the
// table below. A change of a key's name, type or presence in the record code or in a store call
// fails here, which guards the form that other programs on the same database read.
TEST_F(StoreTest, StoredTypesOfEveryCollection) {
  // Records the admin program writes, stored by the shared record code.
  Account acc;
  acc.Name = "alice";
  acc.Status = 1;
  acc.CreateTime = kT;
  Insert(AccountTableName, acc);
  Insert(AccountGroupTableName, AccountGroup{{}, "5f1e2d3c4b5a69788796a5b4", "5f1e2d3c4b5a69788796a5b5", kT, kT});
  // A default record is enough: unset fields are stored too, as empty text, false or the zero
  // date, so the table still lists all its keys.
  Insert(AccountSourceTableName, AccountSource{});
  Application app;
  app.Sort = 3;
  app.Security.WatermarkEnable = true;
  // Free-form JSON, whose numbers take the width their value needs: 12 is expected as int32, while
  // the typed Sort field above is expected as int64 although it holds only 3.
  app.Security.WatermarkConfig = {{"text", "x"}, {"size", 12}};
  Insert(ApplicationTableName, app);
  Insert(ApplicationCategoryTableName, ApplicationCategory{});
  Insert(CategoryTableName, Category{{}, "c", "", 1, kT, kT});
  Insert(IpMapTableName, IpMap{{}, "10.0.0.2", "02:00:00:00:00:01", true, "", "", "", "", false, "", kT, kT});
  Policy pol;
  pol.Name = "p";
  pol.Bandwidth = 5000000000LL;  // does not fit 32 bits
  // One element is needed for the paths below the list to appear, such as clientDNS.0.ip. The
  // route lists stay empty and give only their array entry.
  pol.ClientDNS = {{"8.8.8.8", ""}};
  pol.Acl = {{"10.0.0.0/8", 443, "allow", ""}};
  Insert(PolicyTableName, pol);
  Setting set;
  // Bytes rather than text; the table expects this key as binary. The registration beside it is
  // left unset and is expected as null.
  set.LetsEncrypt.LegoUser.Key = "\x01\x02";
  Insert(SettingTableName, set);
  // Records the gateway writes, through its own store calls.
  WriteActiveLog(ActiveLog{.AccountName = "alice", .Status = 3, .CreateTime = kT});
  HandAccessLogs({AccessLog{.Protocol = 6, .DstPort = 443, .AccessProto = 3, .CreateTime = kT}});
  AddLoginLog(LoginLog{.AccountName = "alice", .Success = true, .Method = "account", .CreateTime = kT});
  // The log records must have reached the database before StoredTypes looks for them. The flush
  // waits for that, for at most 30 seconds.
  ASSERT_TRUE(FlushRecords(std::chrono::seconds(30)));
  // The status goes in as int64_t but is expected in the database as int32, the same width as in
  // the other collections. The accountId, deviceCode and createTime keys are not among the values
  // passed; the call adds them.
  ASSERT_TRUE(SetAccountDeviceAuthInfo("5f1e2d3c4b5a69788796a5b4", "dev",
                                       {{"hostname", std::string("h")}, {"status", int64_t{1}}, {"updateTime", kT}}));
  // The deviceCode comes from the first argument and createTime is set by the call on insert.
  ASSERT_TRUE(UpsertDeviceByCode("dev", {{"online", true}, {"lastLoginAccountId", std::string("x")}, {"heartbeatTime", kT}}));

  const std::string D = "date", I = "int32", L = "int64", S = "text", B = "bool", O = "oid";
  struct Case {
    const char* coll;
    Types want;
  } cases[] = {
      {AccountTableName, {{"_id", O}, {"name", S}, {"realName", S}, {"phone", S}, {"email", S}, {"source", S},
                          {"baseDN", S}, {"password", S}, {"expireTime", D}, {"status", I}, {"createTime", D},
                          {"updateTime", D}}},
      {AccountGroupTableName, {{"_id", O}, {"accountId", S}, {"groupId", S}, {"updateTime", D}, {"createTime", D}}},
      {AccountSourceTableName, {{"_id", O}, {"ldapUrl", S}, {"ldapUserName", S}, {"ldapPassword", S},
                                {"ldapBaseDn", S}, {"ldapFilter", S}, {"ldapAttributeMap", S}, {"cron", S},
                                {"enable", B}, {"updateTime", D}, {"createTime", D}}},
      {ApplicationTableName, {{"_id", O}, {"name", S}, {"desc", S}, {"url", S}, {"icon", S}, {"sort", L},
                              {"securityPolicy", "document"}, {"securityPolicy.watermarkenable", B},
                              {"securityPolicy.watermarkConfig", "document"},
                              {"securityPolicy.watermarkConfig.text", S}, {"securityPolicy.watermarkConfig.size", I},
                              {"securityPolicy.debugDisable", B}, {"securityPolicy.browserDisable", B},
                              {"securityPolicy.copyDisable", B}, {"securityPolicy.contextMenuDisable", B},
                              {"createTime", D}, {"updateTime", D}}},
      {ApplicationCategoryTableName, {{"_id", O}, {"categoryId", S}, {"applicationId", S}, {"updateTime", D},
                                      {"createTime", D}}},
      {CategoryTableName, {{"_id", O}, {"name", S}, {"desc", S}, {"sort", L}, {"createTime", D}, {"updateTime", D}}},
      {IpMapTableName, {{"_id", O}, {"ipAddr", S}, {"macAddr", S}, {"uniqueMac", B}, {"osName", S}, {"clientName", S},
                        {"clientVersion", S}, {"accountId", S}, {"keep", B}, {"desc", S}, {"updateTime", D},
                        {"allocateTime", D}}},
      {PolicyTableName, {{"_id", O}, {"name", S}, {"desc", S}, {"type", S}, {"sourceId", S}, {"clientDNS", "array"},
                         {"clientDNS.0", "document"}, {"clientDNS.0.ip", S}, {"clientDNS.0.desc", S},
                         {"routeInclude", "array"}, {"routeExclude", "array"}, {"acl", "array"}, {"acl.0", "document"},
                         {"acl.0.ipNet", S}, {"acl.0.port", I}, {"acl.0.action", S}, {"acl.0.desc", S},
                         {"bandwidth", L}, {"enable", B}, {"securityMode", B}, {"createTime", D}, {"updateTime", D}}},
      {SettingTableName, {{"_id", O}, {"banner", S}, {"homePage", S}, {"letsEncrypt", "document"},
                          {"letsEncrypt.domain", S}, {"letsEncrypt.legomail", S}, {"letsEncrypt.name", S},
                          {"letsEncrypt.renew", B}, {"letsEncrypt.legouserdata", "document"},
                          {"letsEncrypt.legouserdata.email", S}, {"letsEncrypt.legouserdata.registration", "null"},
                          {"letsEncrypt.legouserdata.key", "binary"}, {"letsEncrypt.dnsprovider", "document"},
                          {"letsEncrypt.dnsprovider.aliyun", "document"}, {"letsEncrypt.dnsprovider.aliyun.apiKey", S},
                          {"letsEncrypt.dnsprovider.aliyun.secretKey", S}, {"letsEncrypt.dnsprovider.txcloud", "document"},
                          {"letsEncrypt.dnsprovider.txcloud.secretId", S},
                          {"letsEncrypt.dnsprovider.txcloud.secretkey", S}, {"letsEncrypt.dnsprovider.cfcloud", "document"},
                          {"letsEncrypt.dnsprovider.cfcloud.authToken", S}, {"updateTime", D}, {"createTime", D}}},
      {ActiveLogTableName, {{"_id", O}, {"accountName", S}, {"accountId", S}, {"ipAddr", S}, {"remoteAddr", S},
                            {"osName", S}, {"clientName", S}, {"clientVersion", S}, {"deviceType", S},
                            {"platformVersion", S}, {"deviceCode", S}, {"status", I}, {"info", S}, {"createTime", D}}},
      {AccessLogTableName, {{"_id", O}, {"accountId", S}, {"protocol", I}, {"srcIp", S}, {"srcPort", I}, {"dstIp", S},
                            {"dstPort", I}, {"accessProto", I}, {"info", S}, {"createTime", D}}},
      {LoginLogTableName, {{"_id", O}, {"accountName", S}, {"phone", S}, {"deviceCode", S}, {"clientIp", S},
                           {"message", S}, {"success", B}, {"method", S}, {"createTime", D}}},
      {AccountDeviceAuthTableName, {{"_id", O}, {"accountId", S}, {"deviceCode", S}, {"hostname", S}, {"status", I},
                                    {"updateTime", D}, {"createTime", D}}},
      // a device created by a heartbeat holds only these keys
      {DeviceTableName, {{"_id", O}, {"deviceCode", S}, {"online", B}, {"lastLoginAccountId", S},
                         {"heartbeatTime", D}, {"createTime", D}}},
  };
  // Map equality is exact, so a surplus key fails just as a missing one does. The order of keys
  // within a document is not compared, since the map sorts by path.
  for (const auto& c : cases) EXPECT_EQ(StoredTypes(c.coll), c.want) << c.coll;
}

// Reading must tolerate documents that other writers shaped differently: fields are found by name,
// unknown keys are ignored, absent ones keep their defaults, and 32 and 64 bit integers are
// interchangeable.
TEST_F(StoreTest, ReadsOtherKeyOrdersMissingKeysAndIntegerWidths) {
  // Here status is an int64 where the record code writes int32, the keys are out of their usual
  // order, and extra belongs to no Account field.
  InsertJson(AccountTableName,
             R"({"status": {"$numberLong": "1"}, "updateTime": {"$date": {"$numberLong": "1700000000123"}},
                 "source": "local", "name": "wide", "extra": [1, 2]})");
  // The status cannot be left out as well: GetAccountByName finds only accounts whose status is 1.
  InsertJson(AccountTableName, R"({"name": "bare", "status": 1})");
  // Both widths are swapped against the written form: port is normally int32 and bandwidth int64.
  // The type and enable values are what makes GetDefaultPolicy find the document.
  InsertJson(PolicyTableName, R"({"enable": true, "acl": [{"port": {"$numberLong": "22"}, "ipNet": "10.0.0.0/8"}],
                                  "bandwidth": {"$numberInt": "100"}, "type": "default"})");
  auto wide = GetAccountByName("wide");
  ASSERT_TRUE(wide) << wide.error().text;
  EXPECT_EQ(wide->Status, 1);
  EXPECT_EQ(wide->UpdateTime.ms, kT.ms);
  EXPECT_TRUE(wide->ExpireTime.IsZero());  // missing date: the zero time
  auto bare = GetAccountByName("bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Source, "");
  EXPECT_TRUE(bare->Id.set);  // server-assigned
  // The JSON form differs from the stored one: _id becomes id in hex, and the zero time is spelled
  // out as the first day of year 1 instead of being dropped.
  auto json = tv::record::ToJson(*bare);
  EXPECT_EQ(json["id"], bare->Id.Hex());
  EXPECT_EQ(json["expireTime"], "0001-01-01T00:00:00Z");
  auto pol = GetDefaultPolicy();
  ASSERT_TRUE(pol);
  EXPECT_EQ(pol->Acl.at(0).Port, 22);
  EXPECT_EQ(pol->Bandwidth, 100);
}

// An unset time is stored as a real date, not as null, a missing key or 1970. It is midnight UTC
// on 1 January of year 1, which lies 719162 days before 1970: 719162 * 86400000 ms gives the
// 62135596800000 searched for below, with a minus sign.
TEST_F(StoreTest, ZeroTimeRoundTrip) {
  Account acc;
  acc.Name = "never";
  acc.Status = 1;
  Insert(AccountTableName, acc);
  mongo::Doc filter;
  auto raw = mongo::FindOne(AccountTableName, filter.get());
  ASSERT_TRUE(raw);
  // This is a plain text search, so the spaces around the colons and braces must match the output
  // of CanonicalJson too.
  EXPECT_NE(tv::record::CanonicalJson(raw->get()).find(R"("expireTime" : { "$date" : { "$numberLong" : "-62135596800000" } })"),
            std::string::npos);
  auto back = GetAccountByName("never");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ExpireTime.IsZero());
  EXPECT_TRUE(back->CreateTime.IsZero());
}

// Every query, one row each: what the call returns, summed up as text.
TEST_F(StoreTest, QueryCases) {
  // The result of FromHex is dereferenced unchecked, so pass only well-formed ids of 24 hex
  // digits.
  auto id = [](const char* hex) { return *ObjectId::FromHex(hex); };
  // No account is stored under A4 or A5. They occur only in policies and group links, which shows
  // that AggregatePolicy works from the id alone and does not look for the account.
  const std::string A1 = "5f1e2d3c4b5a69788796a001", A2 = "5f1e2d3c4b5a69788796a002",
                    A4 = "5f1e2d3c4b5a69788796a004", A5 = "5f1e2d3c4b5a69788796a005",
                    G1 = "5f1e2d3c4b5a69788796b001";
  Account a1{.Id = id(A1.c_str()), .Name = "alice", .Source = "local", .Status = 1};
  Account a2{.Id = id(A2.c_str()), .Name = "frozen", .Source = "local", .Status = 2};
  Insert(AccountTableName, a1);
  Insert(AccountTableName, a2);
  // With no status key at all, this account must still be counted as disabled.
  InsertJson(AccountTableName, R"({"name": "nostatus"})");
  Insert(AccountGroupTableName, AccountGroup{.AccountId = A1, .GroupId = G1});
  Insert(AccountGroupTableName, AccountGroup{.AccountId = A5, .GroupId = "not-an-object-id"});
  // A1 has a disabled policy of its own and a link to G1, so its lookup has to move on to the
  // group's policy. A4 has an enabled one and stops there.
  Insert(PolicyTableName, Policy{.Name = "own-off", .Type = "account", .SourceId = A1, .Enable = false});
  Insert(PolicyTableName, Policy{.Name = "group", .Type = "group", .SourceId = G1, .Enable = true});
  Insert(PolicyTableName, Policy{.Name = "own", .Type = "account", .SourceId = A4, .Enable = true});
  Insert(PolicyTableName, Policy{.Name = "default-off", .Type = "default", .SourceId = "x", .Enable = false});
  const std::string APPX = "5f1e2d3c4b5a69788796c001", APPY = "5f1e2d3c4b5a69788796c002",
                    APPZ = "5f1e2d3c4b5a69788796c003", GONE = "5f1e2d3c4b5a69788796c0ff";
  // The insertion order x, y, z differs from the sort order y, x, z, so a query that does not sort
  // is caught.
  Insert(ApplicationTableName, Application{.Id = id(APPX.c_str()), .Name = "x", .Sort = 2});
  Insert(ApplicationTableName, Application{.Id = id(APPY.c_str()), .Name = "y", .Sort = 1});
  Insert(ApplicationTableName, Application{.Id = id(APPZ.c_str()), .Name = "z", .Sort = 3});
  // Of the four links in c1, "zz" is not an object id and GONE is well formed but names no
  // application; only y and x can come back.
  for (const auto& app : {APPY, APPX, std::string("zz"), GONE})
    Insert(ApplicationCategoryTableName, ApplicationCategory{.CategoryId = "c1", .ApplicationId = app});
  Insert(ApplicationCategoryTableName, ApplicationCategory{.CategoryId = "c2", .ApplicationId = "bad"});
  Insert(CategoryTableName, Category{.Name = "second", .Sort = 2});
  Insert(CategoryTableName, Category{.Name = "first", .Sort = 1});

  // Puts the kind of failure before its text. A plain miss therefore reads "not found: not found",
  // while AggregatePolicy, which has its own text, gives "not found: not policy".
  auto err = [](const StoreError& e) { return (e.not_found ? "not found: " : "error: ") + e.text; };
  auto name = [&](const StoreResult<Account>& r) { return r ? "ok " + r->Name : err(r.error()); };
  auto policy = [&](const StoreResult<Policy>& r) { return r ? "ok " + r->Name : err(r.error()); };
  auto apps = [&](const StoreResult<std::vector<Application>>& r) {
    if (!r) return err(r.error());
    std::string s = "[";
    for (const auto& a : *r) s += a.Name;
    return s + "]";
  };
  auto unit = [&](const StoreResult<void>& r) { return r ? std::string("ok") : err(r.error()); };
  // Each query is held as a function and runs only when the loop reaches its row, not while the
  // table is built. The rows share one database, so order counts: the password change on A2 is
  // checked after the loop, and the rows for a missing default policy and missing settings rely on
  // those documents being inserted further down.
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"name, status 1", [&] { return name(GetAccountByName("alice")); }, "ok alice"},
      {"name of a frozen account", [&] { return name(GetAccountByName("frozen")); }, "not found: not found"},
      {"name in another case", [&] { return name(GetAccountByName("Alice")); }, "not found: not found"},
      {"id, status 1", [&] { return name(GetAccountById(A1)); }, "ok alice"},
      {"id of a frozen account", [&] { return name(GetAccountById(A2)); }, "not found: not found"},
      {"malformed id", [&] { return name(GetAccountById("alice")); }, "not found: not found"},
      {"disabled accounts: status 2 and no status",
       [&] {
         // The names are joined in the order returned, each followed by a space, hence the
         // trailing space in the expected text.
         std::string s;
         // Held by name: a range-for over *temporary() reads a destroyed vector.
         auto disabled = GetDisabledAccounts();
         if (!disabled) return std::string("error");
         for (const auto& a : *disabled) s += a.Name + " ";
         return s;
       },
       "frozen nostatus "},
      {"no own policy and no link, no enabled default", [&] { return policy(AggregatePolicy(A2)); },
       "not found: not policy"},
      {"own policy disabled: the group's", [&] { return policy(AggregatePolicy(A1)); }, "ok group"},
      {"own policy enabled", [&] { return policy(AggregatePolicy(A4)); }, "ok own"},
      {"malformed group id, no enabled default", [&] { return policy(AggregatePolicy(A5)); }, "not found: not policy"},
      {"disabled policy is not found", [&] { return policy(GetAccountPolicy(A1)); }, "not found: not found"},
      {"applications, no category: all by sort", [&] { return apps(GetApplicationListByCategoryId("")); }, "[yxz]"},
      {"applications of a category, bad and dangling links skipped",
       [&] { return apps(GetApplicationListByCategoryId("c1")); }, "[yx]"},
      {"category with only malformed links", [&] { return apps(GetApplicationListByCategoryId("c2")); }, "[]"},
      {"categories by sort",
       [&] {
         auto r = GetCategoryList();
         return r->at(0).Name + "," + r->at(1).Name;
       },
       "first,second"},
      {"password of a frozen account changes", [&] { return unit(UpdateLocalAccountPassword(A2, "h")); }, "ok"},
      {"password of an unknown id", [&] { return unit(UpdateLocalAccountPassword(A4, "h")); }, "not found: not found"},
      {"password with a malformed id", [&] { return unit(UpdateLocalAccountPassword("zz", "h")); },
       "not found: not found"},
      {"no settings document", [&] { auto r = GetSetting(); return r ? "ok" : err(r.error()); }, "not found: not found"},
      {"no account source", [&] { auto r = GetAccountSourceSetting(); return r ? "ok" : err(r.error()); },
       "not found: not found"},
      {"device auth of an unknown pair",
       [&] { auto r = GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(A1, "d"); return r ? "ok" : err(r.error()); },
       "not found: not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;

  // With an enabled default policy the fallback ends there.
  Insert(PolicyTableName, Policy{.Name = "default", .Type = "default", .Enable = true});
  // A5 gets here past its malformed group id and A2 with no link at all. The disabled default is
  // still stored, so the lookup has to pass over it.
  EXPECT_EQ(policy(AggregatePolicy(A5)), "ok default");
  EXPECT_EQ(policy(AggregatePolicy(A2)), "ok default");
  // The password change set updateTime on the frozen account.
  mongo::Doc f;
  // The account is read by a raw _id filter because GetAccountByName and GetAccountById do not
  // return one with status 2.
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, A2.c_str());
  BSON_APPEND_OID(f.get(), "_id", &oid);
  auto raw = mongo::FindOne(AccountTableName, f.get());
  auto frozen = tv::record::FromBson<Account>(raw->get());
  // The value is stored just as it was passed: UpdateLocalAccountPassword does no hashing, so its
  // caller must hand over the finished hash.
  EXPECT_EQ(frozen.Password, "h");
  EXPECT_FALSE(frozen.UpdateTime.IsZero());
  // Two settings documents: the first in natural order.
  Insert(SettingTableName, Setting{.Banner = "one"});
  Insert(SettingTableName, Setting{.Banner = "two"});
  EXPECT_EQ(GetSetting()->Banner, "one");
}

// The first call for a key creates the document and sets createTime; later calls change only the
// values they are given. Both upserts are checked, the account and device pair through its store
// query and the device through raw reads.
TEST_F(StoreTest, UpsertsKeepCreateTime) {
  const std::string acc = "5f1e2d3c4b5a69788796a001";
  ASSERT_TRUE(SetAccountDeviceAuthInfo(acc, "d1", {{"hostname", std::string("h1")}, {"status", int64_t{1}}}));
  auto first = GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(acc, "d1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AccountId, acc);  // from the filter
  EXPECT_FALSE(first->CreateTime.IsZero());
  // No status is passed this time, so the 1 from the first call must survive; an upsert that
  // replaced the whole document would lose it.
  ASSERT_TRUE(SetAccountDeviceAuthInfo(acc, "d1", {{"hostname", std::string("h2")}}));
  auto second = GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(acc, "d1");
  EXPECT_EQ(second->Hostname, "h2");
  EXPECT_EQ(second->Status, 1);
  EXPECT_EQ(second->CreateTime, first->CreateTime);

  ASSERT_TRUE(UpsertDeviceByCode("dev", {{"online", true}, {"hostname", std::string("a")}}));
  mongo::Doc filter;
  BSON_APPEND_UTF8(filter.get(), "deviceCode", "dev");
  auto before = mongo::FindOne(DeviceTableName, filter.get());
  bson_iter_t it;
  // The iterator has to be placed on the key before its value is read, and a missing key makes
  // this false. It points into the document's own memory, so before and after must stay alive
  // while it is in use.
  ASSERT_TRUE(bson_iter_init_find(&it, before->get(), "createTime"));
  // Copied out, because the iterator is moved to the second document below.
  int64_t created = bson_iter_date_time(&it);
  ASSERT_TRUE(UpsertDeviceByCode("dev", {{"online", false}}));
  auto after = mongo::FindOne(DeviceTableName, filter.get());
  ASSERT_TRUE(bson_iter_init_find(&it, after->get(), "createTime"));
  EXPECT_EQ(bson_iter_date_time(&it), created);
  ASSERT_TRUE(bson_iter_init_find(&it, after->get(), "hostname"));  // untouched key stays
  ASSERT_TRUE(bson_iter_init_find(&it, after->get(), "online"));
  EXPECT_FALSE(bson_iter_bool(&it));
}

// Lists the index names of a collection in the order the server reports them. The server makes
// _id_ itself along with the collection, so an empty list means that the collection does not exist
// yet.
std::vector<std::string> IndexNames(const char* coll) {
  mongo::Copy copy;
  mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(copy.Collection(coll), nullptr);
  std::vector<std::string> names;
  const bson_t* d;
  bson_iter_t it;
  // The document d belongs to the cursor and is valid only until the next step, so the name is
  // copied into a string at once.
  while (mongoc_cursor_next(cur, &d))
    if (bson_iter_init_find(&it, d, "name")) names.push_back(bson_iter_utf8(&it, nullptr));
  mongoc_cursor_destroy(cur);
  return names;
}

// The second pass stands for a restart on a database that already has its indexes: both stages
// must succeed again and leave no duplicates behind.
TEST_F(StoreTest, IndexesAreIdempotent) {
  for (int start = 0; start < 2; ++start) {
    auto a = EnsureIndexesBeforeCertificate();
    ASSERT_TRUE(a) << a.error();
    auto b = EnsureIndexesAfterCertificate();
    ASSERT_TRUE(b) << b.error();
  }
  EXPECT_EQ(IndexNames(PolicyTableName), (std::vector<std::string>{"_id_", "Index_Name", "Index_Type_SourceId"}));
  EXPECT_EQ(IndexNames(AccessLogTableName),
            (std::vector<std::string>{"_id_", "Index_AccountId", "Index_SrcIp", "Index_DstIp", "Index_CreateTime"}));
}

// A unique index cannot be built over documents that already share a key. The error must then name
// the collection and the index, and the indexes made earlier must stay.
TEST_F(StoreTest, ConflictingIndexGivesTheFailureLine) {
  // Two default policies stored while the unique index was missing.
  Insert(PolicyTableName, Policy{.Name = "d1", .Type = "default"});
  // Both policies have type "default" and an empty SourceId, so they collide on the pair that
  // Index_Type_SourceId covers.
  Insert(PolicyTableName, Policy{.Name = "d2", .Type = "default"});
  // This stage does not build the unique index and so still succeeds with the duplicates present.
  ASSERT_TRUE(EnsureIndexesBeforeCertificate());
  auto r = EnsureIndexesAfterCertificate();
  ASSERT_FALSE(r);
  const std::string prefix = "VPN_Policy Create Index_Type_SourceId Failed: ";
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
  // The reason after the prefix comes from the database, so only its presence is checked, not its
  // wording.
  EXPECT_GT(r.error().size(), prefix.size());
  // The steps before it ran; none after (it is the last).
  EXPECT_EQ(IndexNames(PolicyTableName), (std::vector<std::string>{"_id_", "Index_Name"}));
}

// Takes the name Index_Name in advance with a definition other than the one the start-up code asks
// for. The server refuses to reuse the name, and the failure has to be reported rather than taken
// for an index that is already there.
TEST_F(StoreTest, IndexOfTheSameNameWithAnotherDefinition) {
  mongo::Copy copy;
  mongo::Doc keys;
  BSON_APPEND_INT32(keys.get(), "name", 1);
  ASSERT_TRUE(mongo::CreateIndex(copy, AccountTableName, "Index_Name", keys.get(), false));
  // The stage stops at its first failure. The account group collection, whose index comes later,
  // is therefore never created, and its index list below lacks even _id_.
  auto r = EnsureIndexesBeforeCertificate();
  ASSERT_FALSE(r);
  const std::string prefix = "Identity_Account Create Index_Name Failed: ";
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
  // Step 3 did not run.
  EXPECT_EQ(IndexNames(AccountGroupTableName), std::vector<std::string>{});
}

}  // namespace
}  // namespace tvpn::internal::model
