// The names the console lists records by, through every handler that saves
// one: a blank or over-long name is refused on create and on edit, and
// nothing of the request is written.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "lib/model/collections.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::kit {
namespace {

namespace tm = tv::model;
using nlohmann::json;
using tests::console_env::ConsoleArea;
using tests::console_env::ConsoleEnv;

// A row of the table the test walks: where one sort of record is created and edited, and where its
// name is kept. An edit sends the id and the name alone, so `extra` goes into creations only.
struct Kind {
  const char* what;
  const char* prefix;
  const char* create;  // POST
  const char* edit;    // PUT
  const char* coll;
  const char* key;     // the name's key, in the body and the store
  json extra;          // the other fields creation needs
};

const Kind kKinds[] = {
    {"group", "/api/v1/identity", "/group", "/group", tm::GroupTableName, "name", json::object()},
    {"policy", "/api/v1/vpn", "/policy", "/policy", tm::PolicyTableName, "name", {{"type", "account"}}},
    {"portal category", "/api/v1/portal", "/category", "/category", tm::CategoryTableName, "name", json::object()},
    {"portal application", "/api/v1/portal", "/application", "/application", tm::ApplicationTableName, "name",
     {{"url", "https://app.example.com/"}, {"icon", "/upload/app.png"}}},
    {"role", "/api/v1/sys", "/role/add", "/role/edit", model::system::RoleTableName, "roleName",
     {{"roleCode", "code"}}},
    {"department", "/api/v1/sys", "/depart/add", "/depart/edit", model::system::DepartmentTableName, "name",
     json::object()},
};

TEST(ListNames, BlankOrOverLongNamesAreRefused) {
  ConsoleEnv env;
  ConsoleEnv::EnsureSharedCollections();
  struct Case {
    const char* what;
    std::string name;
    // The bound counts bytes and includes its end: 255 'n' and an 'x' make 256 and are saved, 257
    // are refused.
    std::string refusal;  // empty: saved
  } cases[] = {
      {"blanks", "   ", "参数错误: 名称不能为空"},
      {"a tab and an ideographic space", "\t\u3000", "参数错误: 名称不能为空"},
      {"one byte over the bound", std::string(257, 'n'), "参数错误: 名称不能超过256字节"},
      {"a hundred thousand characters", std::string(100'000, 'n'), "参数错误: 名称不能超过256字节"},
      {"the longest", std::string(255, 'n') + "x", ""},
      {"blanks around a letter", " 分 ", ""},
  };
  // Runs on across the kinds, so no generated value repeats: the six policy cases take 1 to 6 and
  // the role cases 7 to 12.
  int n = 0;
  for (const Kind& k : kKinds) {
    const ConsoleArea api{env, k.prefix};
    json first = k.extra;
    first[k.key] = std::string("first ") + k.what;
    if (first.contains("type")) first["sourceId"] = "65e2000000000000000000f0";
    ASSERT_EQ(api.Call("POST", k.create, first).code(), 200) << k.what;
    json stored = api.Docs(k.coll).at(0);
    // The edit that puts the first name back after a case whose name was saved.
    const json keep = {{"id", ConsoleArea::Id(stored)}, {k.key, stored[k.key]}};
    for (const auto& c : cases) {
      const std::string what = std::string(k.what) + ", " + c.what;
      json body = k.extra;
      body[k.key] = c.name;
      // Four fixed digits and twenty counted ones make the 24 hex digits of an object id: n = 1
      // gives 65e2, nineteen zeros and a 1.
      if (body.contains("type")) body["sourceId"] = fmt::format("65e2{:020x}", ++n);
      if (body.contains("roleCode")) body["roleCode"] = "code" + std::to_string(++n);
      const size_t before = api.Docs(k.coll).size();
      // The edit first, then the creation: names are unique in most of these.
      auto edited = api.Call("PUT", k.edit, {{"id", keep["id"]}, {k.key, c.name}});
      if (c.refusal.empty()) {
        EXPECT_EQ(edited.code(), 200) << what << ": " << edited.raw;
        // The name is kept as sent: " 分 " must come back with both its blanks, so a check that
        // trims may not save the trimmed text.
        EXPECT_EQ(api.Docs(k.coll, {{"_id", stored["_id"]}}).at(0)[k.key], c.name) << what;
        // The name has to be free again before the creation below uses it, and the count of
        // exactly one record by that name depends on this too.
        ASSERT_EQ(api.Call("PUT", k.edit, keep).code(), 200) << what;
        // Read again because an edit may change more than the name, and a refused case compares
        // the whole record with this one.
        stored = api.Docs(k.coll, {{"_id", stored["_id"]}}).at(0);
        auto created = api.Call("POST", k.create, body);
        EXPECT_EQ(created.code(), 200) << what << ": " << created.raw;
        EXPECT_EQ(api.Docs(k.coll, {{k.key, c.name}}).size(), 1u) << what;
        continue;
      }
      auto created = api.Call("POST", k.create, body);
      EXPECT_EQ(created.message(), c.refusal) << what;
      EXPECT_EQ(edited.message(), c.refusal) << what;
      EXPECT_EQ(api.Docs(k.coll).size(), before) << what << ": nothing created";
      // Comparing the whole document also catches an edit that refuses the name but has already
      // written some other field.
      EXPECT_EQ(api.Docs(k.coll, {{"_id", stored["_id"]}}).at(0), stored) << what << ": the edit wrote nothing";
    }
  }
}

}  // namespace
}  // namespace tadmin::controller::kit
