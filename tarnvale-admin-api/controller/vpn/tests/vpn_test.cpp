// Access policies, address allocations and the settings document through
// the admin program's routes over tarnvale-docstore.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/model/collections.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::vpn {
namespace {

namespace tm = tv::model;
using tests::console_env::ConsoleArea;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;
using nlohmann::json;

class VpnTest : public ::testing::Test {
 protected:
  // The tests rely on things they do not create themselves: the uniqueness behind the E11000
  // answers, and a settings document that already exists when its test starts.
  void SetUp() override { ConsoleEnv::EnsureSharedCollections(); }
  // Reads the store directly, past the routes. A missing policy comes back as JSON null, which the
  // tests use to show that nothing was created or that a delete worked.
  json Policy(const std::string& name) {
    auto docs = api.Docs(tm::PolicyTableName, {{"name", name}});
    return docs.empty() ? json() : docs.front();
  }

  ConsoleEnv env;
  ConsoleArea api{env, "/api/v1/vpn"};
};

TEST_F(VpnTest, PolicyTargetsAndUniqueness) {
  const std::string group = "65e20000000000000000000a";
  // The cases run in order on one collection and build on each other. The name "d" is taken
  // because the second case created it, and g2 collides with g1 because both target the same group
  // once the upper-case id has been lowered.
  struct Case {
    const char* what;
    json body;
    std::string message;  // "OK": created
  } cases[] = {
      {"group policy without a target", {{"name", "g0"}, {"type", "group"}}, "参数错误: 请设置策略适用目标"},
      {"default policy needs none", {{"name", "d"}, {"type", "default"}}, "OK"},
      {"unknown type", {{"name", "x"}, {"type", "user"}, {"sourceId", group}}, ""},
      {"group policy, target in upper case", {{"name", "g1"}, {"type", "group"}, {"sourceId", "65E20000000000000000000A"}}, "OK"},
      {"a second policy for that group under another name", {{"name", "g2"}, {"type", "group"}, {"sourceId", group}}, "E11000"},
      {"a taken name", {{"name", "d"}, {"type", "account"}, {"sourceId", group}}, "E11000"},
  };
  for (const auto& c : cases) {
    Envelope r = api.Call("POST", "/policy", c.body);
    // An empty expected message checks just the refusal code 10000. E11000 is searched for inside
    // the text, since the store's duplicate-key message has more around it. Other messages must
    // match completely.
    if (c.message.empty()) EXPECT_EQ(r.code(), 10000) << c.what << ": " << r.raw;
    else if (c.message == "E11000") EXPECT_NE(r.message().find("E11000"), std::string::npos) << c.what << ": " << r.raw;
    else EXPECT_EQ(r.message(), c.message) << c.what;
  }
  EXPECT_EQ(Policy("g1")["sourceId"], group) << "references are stored in lower case";
  // Absent lists are stored as empty lists, absent numbers and flags as 0 and false.
  json d = Policy("d");
  // These fields were not sent, so the comparison with an empty array also rules out a missing or
  // null field.
  for (const char* list : {"clientDNS", "routeInclude", "routeExclude", "acl"}) EXPECT_EQ(d[list], json::array()) << list;
  EXPECT_EQ(d["bandwidth"], 0);
  EXPECT_EQ(d["enable"], false);
}

TEST_F(VpnTest, PolicyUpdateWritesEveryFieldAsSent) {
  // Every top-level field has a value that is neither empty, zero nor false, so a field that was
  // cleared can be told from one that was left alone.
  const json full = {{"name", "full"}, {"desc", "d"}, {"type", "account"}, {"sourceId", "65e20000000000000000000b"},
                     {"clientDNS", {{{"ip", "192.0.2.53"}, {"desc", "dns"}}}},
                     {"routeInclude", {{{"ipNet", "198.51.100.0/24"}, {"desc", ""}}}},
                     {"routeExclude", {{{"ipNet", "203.0.113.0/24"}, {"desc", ""}}}},
                     {"acl", {{{"ipNet", "198.51.100.0/24"}, {"port", 443}, {"action", "allow"}, {"desc", ""}}}},
                     {"bandwidth", 1000}, {"enable", true}, {"securityMode", true}};
  ASSERT_EQ(api.Call("POST", "/policy", full).code(), 200);
  const std::string id = ConsoleArea::Id(Policy("full"));
  EXPECT_EQ(Policy("full")["acl"][0]["port"], 443);
  // Both edits hit the same document in turn. The first sends an id alone and clears nine fields;
  // the second must then write seven of them back and leave acl and enable cleared.
  struct Case {
    const char* what;
    json body;
    std::vector<std::string> cleared;  // fields back to [], 0, false or ""
  } cases[] = {
      {"everything but id, name and type absent", {{"id", id}},
       {"desc", "sourceId", "clientDNS", "routeInclude", "routeExclude", "acl", "bandwidth", "enable", "securityMode"}},
      {"only the access list and the flag left out", [&] {
         json b = full;
         b["id"] = id;
         b.erase("acl");
         b.erase("enable");
         return b;
       }(), {"acl", "enable"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(api.Call("PUT", "/policy", c.body).code(), 200) << c.what;
    // The lookup is by name, and the first case sends none, so finding the policy at all shows
    // that an absent name keeps the stored one.
    json p = Policy("full");
    EXPECT_EQ(p["type"], "account") << c.what << ": an absent type keeps the stored one";
    for (const auto& [key, value] : full.items()) {
      if (key == "name" || key == "type") continue;
      const bool cleared = std::find(c.cleared.begin(), c.cleared.end(), key) != c.cleared.end();
      json want = value;
      // The expected empty value follows the JSON kind of the original: the acl list becomes [],
      // desc becomes "", enable becomes false and bandwidth 1000 becomes 0.
      if (cleared) want = value.is_array() ? json::array() : value.is_string() ? json("") : value.is_boolean() ? json(false) : json(0);
      EXPECT_EQ(p[key], want) << c.what << ": " << key;
    }
  }
  // The stored policy has a target again after the second case, yet this is refused: the check
  // looks at the target sent with the request, not at the stored one.
  EXPECT_EQ(api.Call("PUT", "/policy", {{"id", id}, {"type", "group"}}).message(), "参数错误: 请设置策略适用目标");
  EXPECT_EQ(api.Call("PUT", "/policy", {{"id", id}, {"type", "other"}}).code(), 10000);
  EXPECT_EQ(api.Call("PUT", "/policy", {{"id", id}, {"acl", "all"}}).code(), 10000) << "a list of the wrong type";
  // Dropping one digit leaves 23, which is refused as malformed before any lookup. The next
  // request has a well-formed id that matches nothing and gets the store's "not found" instead.
  EXPECT_EQ(api.Call("PUT", "/policy", {{"id", id.substr(1)}}).message(), "参数错误: 数据id非法");
  EXPECT_EQ(api.Call("PUT", "/policy", {{"id", "65e2000000000000000000ff"}}).message(), "数据库错误: not found");
  EXPECT_EQ(api.Get("DELETE", "/policy", "id=65e2000000000000000000ff").message(), "数据库错误: not found");
  ASSERT_EQ(api.Get("DELETE", "/policy", "id=" + id).code(), 200);
  EXPECT_TRUE(Policy("full").is_null());
}

// The gateway skips a DNS server, route or rule it cannot read, so a policy
// holding one would do less than it says: each is refused, on create and on
// edit, naming the first such entry, and nothing of the request is written.
TEST_F(VpnTest, PolicyEntriesTheGatewayCannotApplyAreRefused) {
  const auto dns = [](std::string ip) { return json{{"ip", ip}, {"desc", ""}}; };
  const auto route = [](std::string net) { return json{{"ipNet", net}, {"desc", ""}}; };
  const auto rule = [](std::string net, json port) {
    return json{{"ipNet", net}, {"port", port}, {"action", "allow"}, {"desc", ""}};
  };
  // A policy that is valid in every field. Each case swaps one field of it, so a refusal can come
  // from that field alone.
  const json whole = {{"name", "whole"}, {"desc", ""}, {"type", "account"}, {"sourceId", "65e2000000000000000000c0"},
                      {"clientDNS", {dns("198.51.100.53")}}, {"routeInclude", {route("203.0.113.0/24")}},
                      {"routeExclude", json::array()}, {"acl", {rule("203.0.113.5/32", 80)}},
                      {"bandwidth", 0}, {"enable", true}, {"securityMode", false}};
  ASSERT_EQ(api.Call("POST", "/policy", whole).message(), "OK");
  json stored = Policy("whole");
  for (const auto& [key, value] : whole.items()) EXPECT_EQ(stored[key], value) << "stored whole: " << key;
  const std::string id = ConsoleArea::Id(stored);

  // The three-byte character begins right after 63 one-byte letters. The expected refusal quotes
  // just those letters and then an ellipsis, so the shortened text must end between characters and
  // stay valid UTF-8.
  const std::string long_name = std::string(63, 'a') + "网" + std::string(40, 'b');
  // The pairs mark the limits: ports 0 and 65535 are saved while -1 and 65536 are refused. A route
  // may be a domain name but an access rule may not, and a bare address without a prefix length
  // fails in both. The index counts from 0, so a bad second entry is reported as [1].
  struct Case {
    const char* field;
    json value;
    std::string refusal;  // empty: saved
  } cases[] = {
      {"clientDNS", {dns("not-an-ip")}, R"(clientDNS[0].ip 不是IPv4地址: "not-an-ip")"},
      {"clientDNS", {dns("198.51.100.53"), dns("198.51.100.053")}, R"(clientDNS[1].ip 不是IPv4地址: "198.51.100.053")"},
      {"clientDNS", {dns("")}, R"(clientDNS[0].ip 不是IPv4地址: "")"},
      {"routeInclude", {route("300.1.2.3/33")}, R"(routeInclude[0].ipNet 不是IPv4网段(CIDR)或域名: "300.1.2.3/33")"},
      {"routeInclude", {route("intra.example.com"), route("0.0.0.0/0")}, ""},
      {"routeExclude", {route("198.51.100.0/24"), route("198.51.100.0")},
       R"(routeExclude[1].ipNet 不是IPv4网段(CIDR)或域名: "198.51.100.0")"},
      {"routeExclude", {route("2001:db8::/32")}, R"(routeExclude[0].ipNet 不是IPv4网段(CIDR)或域名: "2001:db8::/32")"},
      {"routeExclude", {route(long_name)},
       "routeExclude[0].ipNet 不是IPv4网段(CIDR)或域名: \"" + std::string(63, 'a') + "\"…"},
      {"acl", {rule("999.0.0.0/8", 0)}, R"(acl[0].ipNet 不是IPv4网段(CIDR): "999.0.0.0/8")"},
      {"acl", {rule("203.0.113.5", 80)}, R"(acl[0].ipNet 不是IPv4网段(CIDR): "203.0.113.5")"},
      {"acl", {rule("203.0.113.0/24", -1)}, "acl[0].port 不在0到65535之间: -1"},
      {"acl", {rule("203.0.113.0/24", 65535), rule("203.0.113.0/24", 65536)}, "acl[1].port 不在0到65535之间: 65536"},
      {"acl", {rule("203.0.113.0/24", 0), rule("198.51.100.9/32", 65535)}, ""},
      {"bandwidth", -5, "bandwidth 不能小于0: -5"},
      {"bandwidth", 125000, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = std::string(c.field) + " " + c.value.dump();
    const std::string name = "case-" + std::to_string(n++);
    json created = whole, edited = whole;
    created["name"] = name;
    // n has already been raised, so case-0 gets a target ending in 1. The format gives 4 + 20 = 24
    // hex digits, and a fresh target per case keeps the uniqueness rule from causing the refusal.
    created["sourceId"] = fmt::format("65e2{:020x}", n);
    // The same value goes into a new policy and into an edit of the stored one, so create and edit
    // are held to the same rules and the same messages.
    created[c.field] = edited[c.field] = c.value;
    edited["id"] = id;
    auto create = api.Call("POST", "/policy", created);
    auto edit = api.Call("PUT", "/policy", edited);
    if (c.refusal.empty()) {
      EXPECT_EQ(create.code(), 200) << what << ": " << create.raw;
      EXPECT_EQ(edit.code(), 200) << what << ": " << edit.raw;
      EXPECT_EQ(Policy(name)[c.field], c.value) << what;
      EXPECT_EQ(Policy("whole")[c.field], c.value) << what;
      // An accepted edit changed the shared policy, so it is set back to the valid baseline. The
      // snapshot is then read again because later refusals compare the whole document with it.
      ASSERT_EQ(api.Call("PUT", "/policy", [&] { json b = whole; b["id"] = id; return b; }()).code(), 200);
      stored = Policy("whole");
      continue;
    }
    EXPECT_EQ(create.message(), "参数错误: " + c.refusal) << what;
    EXPECT_EQ(edit.message(), "参数错误: " + c.refusal) << what;
    EXPECT_TRUE(Policy(name).is_null()) << what << ": nothing created";
    // Comparing the complete document catches a partial write, such as the other fields being
    // saved before the bad one was noticed.
    EXPECT_EQ(Policy("whole"), stored) << what << ": the edit wrote nothing";
  }
}

TEST_F(VpnTest, PolicyListNamesItsTarget) {
  const std::string account = "65e2000000000000000000a1", group = "65e2000000000000000000b1";
  env.InsertJson(tm::AccountTableName, json{{"_id", {{"$oid", account}}}, {"name", "ann"}}.dump());
  env.InsertJson(tm::GroupTableName, json{{"_id", {{"$oid", group}}}, {"name", "staff"}}.dump());
  // The third row's target is not an object id and the fourth has none. Both policies are
  // accepted, and the list has to answer an empty target name for them rather than fail.
  const std::string rows[][3] = {{"pa", "account", account}, {"pg", "group", group}, {"pb", "group", "malformed"},
                                 {"pd", "default", ""}};
  for (const auto& [name, type, source] : rows)
    ASSERT_EQ(api.Call("POST", "/policy", {{"name", name}, {"type", type}, {"sourceId", source}}).code(), 200);
  Envelope r = api.Get("GET", "/policy", "");
  ASSERT_EQ(r.body["total"], 4);
  std::map<std::string, std::string> names;
  // Keyed by policy name, so the check does not depend on the order of the list.
  for (const auto& row : r.result()) names[row["name"]] = row["sourceName"];
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"pa", "ann"}, {"pg", "staff"}, {"pb", ""}, {"pd", ""}}));
}

TEST_F(VpnTest, AddressAllocations) {
  const std::string account = "65e2000000000000000000a1";
  env.InsertJson(tm::AccountTableName, json{{"_id", {{"$oid", account}}}, {"name", "ann"}}.dump());
  // Stored order: the later createTime comes second.
  const std::string rows[][3] = {{"192.0.2.20", account, "2024-01-01T00:00:00Z"},
                           {"192.0.2.3", "65e2000000000000000000ee", "2025-01-01T00:00:00Z"}};
  for (const auto& [ip, acc, t] : rows)
    env.InsertJson(tm::IpMapTableName, json{{"ipAddr", ip}, {"macAddr", ip}, {"accountId", acc}, {"keep", true},
                                            {"updateTime", {{"$date", t}}}, {"createTime", {{"$date", t}}}}
                                           .dump());
  Envelope all = api.Get("GET", "/ipMap", "");
  ASSERT_EQ(all.body["total"], 2);
  EXPECT_EQ(all.result()[0]["ipAddr"], "192.0.2.20");
  EXPECT_EQ(all.result()[0]["accountName"], "ann");
  EXPECT_EQ(all.result()[1]["accountName"], "") << "a deleted account";
  EXPECT_EQ(api.Get("GET", "/ipMap", "ipAddr=2\\.3").body["total"], 1);
  EXPECT_EQ(api.Get("GET", "/ipMap", "accountId=" + account).body["total"], 1);

  const std::string id = ConsoleArea::Id(api.Docs(tm::IpMapTableName, {{"ipAddr", "192.0.2.20"}})[0]);
  ASSERT_EQ(api.Call("PUT", "/ipMap/keep", {{"id", id}}).code(), 200);
  json m = api.Docs(tm::IpMapTableName, {{"ipAddr", "192.0.2.20"}})[0];
  EXPECT_EQ(m["keep"], false) << "an absent keep clears it";
  // The stored time must stay as inserted, so the keep route may not refresh updateTime along with
  // the flag.
  EXPECT_EQ(m["updateTime"]["$date"], "2024-01-01T00:00:00Z") << "only the flag changes";
  EXPECT_EQ(api.Call("PUT", "/ipMap/keep", {{"id", "65e2000000000000000000ff"}, {"keep", true}}).message(),
            "数据库错误: not found");
  EXPECT_EQ(api.Get("DELETE", "/ipMap", "id=zz").message(), "参数错误: 数据id非法");
  ASSERT_EQ(api.Get("DELETE", "/ipMap", "id=" + id).code(), 200);
  // Deleting twice is not silent: the second request matches no document and is answered as an
  // error.
  EXPECT_EQ(api.Get("DELETE", "/ipMap", "id=" + id).message(), "数据库错误: not found");
}

TEST_F(VpnTest, SettingsKeepTheirSecrets) {
  // Reads the document again on each call, so checks made after a request see what that request
  // wrote.
  auto stored = [&] { return api.Docs(tm::SettingTableName)[0]; };
  const std::string id = ConsoleArea::Id(stored());
  // The first write fills all four secrets and some plain fields, which gives the later edits
  // something to keep or replace.
  const json secrets = {{"domain", "vpn.example.com"},
                        {"legoUserData", {{"email", "a@example.com"}, {"key", "c2EagyO6ZUrhjF=="}}},
                        {"dnsProvider",
                         {{"aliyun", {{"apiKey", "ak"}, {"secretKey", "ali-secret"}}},
                          {"txcloud", {{"secretId", "tid"}, {"secretKey", "tx-secret"}}},
                          {"cfcloud", {{"authToken", "cf-token"}}}}}};
  ASSERT_EQ(api.Call("POST", "/setting", {{"id", id}, {"banner", "hello"}, {"letsEncrypt", secrets}}).code(), 200);
  // The second case works on what the first left behind: two provider secrets survive both edits,
  // while domain falls back to empty because the second request leaves it out. A secret that is
  // absent counts the same as one sent empty, as with txcloud in the first case.
  struct Case {
    const char* what;
    json letsEncrypt;
    std::string ali, tx, cf, domain;
  } cases[] = {
      {"secrets sent empty are kept, other fields replaced",
       {{"domain", "new.example.com"}, {"dnsProvider", {{"aliyun", {{"secretKey", ""}}}}}},
       "ali-secret", "tx-secret", "cf-token", "new.example.com"},
      {"a new secret replaces the stored one", {{"dnsProvider", {{"cfcloud", {{"authToken", "cf-2"}}}}}},
       "ali-secret", "tx-secret", "cf-2", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(api.Call("POST", "/setting", {{"id", id}, {"homePage", "https://example.com"}, {"letsEncrypt", c.letsEncrypt}})
                  .code(),
              200)
        << c.what;
    json le = stored()["letsEncrypt"];
    // Stored keys are spelled differently from the API's: dnsprovider and legouserdata are all
    // lower case, and txcloud has secretkey where aliyun has secretKey. A wrong spelling here
    // would read as null.
    EXPECT_EQ(le["dnsprovider"]["aliyun"]["secretKey"], c.ali) << c.what;
    EXPECT_EQ(le["dnsprovider"]["aliyun"]["apiKey"], "") << c.what << ": not a secret, replaced";
    EXPECT_EQ(le["dnsprovider"]["txcloud"]["secretkey"], c.tx) << c.what;
    EXPECT_EQ(le["dnsprovider"]["cfcloud"]["authToken"], c.cf) << c.what;
    // The account key is kept as binary, so its base64 form sits under $binary. Neither case sends
    // a key, so it must survive both edits.
    EXPECT_EQ(le["legouserdata"]["key"]["$binary"]["base64"], "c2EagyO6ZUrhjF==") << c.what;
    EXPECT_EQ(le["domain"], c.domain) << c.what;
    EXPECT_EQ(stored()["banner"], "") << c.what << ": an absent banner empties it";
  }
  // Reading never shows a secret.
  Envelope r = api.Get("GET", "/setting", "");
  ASSERT_EQ(r.code(), 200) << r.raw;
  // le is const, and operator[] on a const JSON object requires the key to exist, so the checks
  // below depend on the blanked secrets still being present as empty strings.
  const json& le = r.result()["letsEncrypt"];
  EXPECT_EQ(r.result()["homePage"], "https://example.com");
  EXPECT_EQ(le["dnsProvider"]["aliyun"]["secretKey"], "");
  EXPECT_EQ(le["dnsProvider"]["txcloud"]["secretKey"], "");
  EXPECT_EQ(le["dnsProvider"]["cfcloud"]["authToken"], "");
  EXPECT_EQ(le["legoUserData"]["key"], "");
  // Searching the raw reply also catches a secret under an unexpected key. The list holds the
  // values stored at this point, hence cf-2 and not the replaced cf-token.
  for (const char* secret : {"ali-secret", "tx-secret", "cf-2", "c2EagyO6ZUrhjF=="})
    EXPECT_EQ(r.raw.find(secret), std::string::npos) << secret;

  // The handler loads the document before merging, so an unknown id ends there with nothing
  // written. The malformed id in the next request is refused before the store job is even built.
  EXPECT_EQ(api.Call("POST", "/setting", {{"id", "65e2000000000000000000ff"}}).message(), "数据库错误: not found");
  EXPECT_EQ(api.Call("POST", "/setting", {{"id", "x"}}).message(), "参数错误: 数据id非法");
}

}  // namespace
}  // namespace tadmin::controller::vpn
