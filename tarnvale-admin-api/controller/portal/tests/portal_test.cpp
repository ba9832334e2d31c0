// Portal categories, applications and their links through the admin
// program's routes over tarnvale-docstore.
#include <gtest/gtest.h>

#include "lib/model/collections.h"
#include "tests/console_env/console_env.h"

namespace tadmin::controller::portal {
namespace {

namespace tm = tv::model;
using tests::console_env::ConsoleArea;
using tests::console_env::ConsoleEnv;
using tests::console_env::Envelope;
using nlohmann::json;

// GoogleTest builds a new fixture for each test, so every test has its own env and api. env is
// declared first because api is constructed from it.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleEnv::EnsureSharedCollections(); }
  // Creates a category through the API and returns its id. The id is read from the store by name,
  // since the create call answers null.
  std::string Category(const std::string& name, int sort) {
    EXPECT_EQ(api.Call("POST", "/category", {{"name", name}, {"sort", sort}}).code(), 200);
    return ConsoleArea::Id(api.Docs(tm::CategoryTableName, {{"name", name}})[0]);
  }
  ConsoleEnv env;
  ConsoleArea api{env, "/api/v1/portal"};
};

TEST_F(PortalTest, CategoriesSortAndStayUnique) {
  // b is created first but has the higher sort, so the expected order a, b cannot come from
  // insertion order.
  const std::string b = Category("b", 2), a = Category("a", 1);
  // E11000 is MongoDB's duplicate-key error, here for the second category named "a".
  EXPECT_NE(api.Call("POST", "/category", {{"name", "a"}}).message().find("E11000"), std::string::npos);
  std::vector<std::string> names;
  Envelope list = api.Get("GET", "/category", "");
  for (const auto& row : list.result()) names.push_back(row["name"]);
  EXPECT_EQ(list.body["total"], 2) << list.raw;
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // Sends neither name nor sort. The lookup by "b" below shows that the name was kept, while sort
  // drops from 2 to 0.
  ASSERT_EQ(api.Call("PUT", "/category", {{"id", b}, {"desc", "x"}}).code(), 200);
  json doc = api.Docs(tm::CategoryTableName, {{"name", "b"}})[0];
  EXPECT_EQ(doc["sort"], 0) << "an absent sort writes 0";
  EXPECT_EQ(doc["desc"], "x");
  // A well-formed id that matches nothing gets as far as the store and comes back as a database
  // error.
  EXPECT_EQ(api.Call("PUT", "/category", {{"id", "65e2000000000000000000ff"}}).message(), "数据库错误: not found");
  EXPECT_EQ(api.Get("DELETE", "/category", "id=65e2000000000000000000ff").message(), "数据库错误: not found");
  // Cutting one character leaves 23 hex digits where an ObjectId has 24, so this is a parameter
  // error instead.
  EXPECT_EQ(api.Get("DELETE", "/category", "id=" + a.substr(1)).message(), "参数错误: 数据id非法");
}

TEST_F(PortalTest, LinkLifeCycle) {
  const std::string c1 = Category("c1", 1), c2 = Category("c2", 2);
  const json app = {{"name", "wiki"}, {"url", "https://wiki.example.com"}, {"icon", "i.png"}, {"sort", 3}};
  json body = app;
  // "zz" is no valid id and must be skipped without failing the request, leaving c1 as the only
  // link.
  body["categoryIds"] = "zz," + c1;
  ASSERT_EQ(api.Call("POST", "/application", body).code(), 200);
  // This second application has no links, so every link checked below belongs to the first.
  ASSERT_EQ(api.Call("POST", "/application", app).code(), 200) << "names may repeat";
  EXPECT_EQ(api.Get("GET", "/application", "").body["total"], 2);
  const std::string id = ConsoleArea::Id(api.Docs(tm::ApplicationTableName)[0]);
  // Joins the linked category ids in the order the store returns them, so the comparisons check
  // order as well as content.
  auto linked = [&] {
    std::string out;
    for (const auto& l : api.Docs(tm::ApplicationCategoryTableName, {{"applicationId", id}}))
      out += (out.empty() ? "" : ",") + l["categoryId"].get<std::string>();
    return out;
  };
  EXPECT_EQ(linked(), c1);
  // The cases run in order on the same application, each starting from the links the previous one
  // left. The last leaves c1 and c2 linked, which the delete checks below depend on.
  struct Case {
    const char* what;
    json change;
    std::string links;
  } cases[] = {
      {"without categoryIds the links stay", json::object(), c1},
      {"a list replaces them", {{"categoryIds", c2 + "," + c1}}, c2 + "," + c1},
      {"a lone comma removes them all", {{"categoryIds", ","}}, ""},
      {"linked again", {{"categoryIds", c1 + "," + c2}}, c1 + "," + c2},
  };
  for (const auto& c : cases) {
    json change = c.change;
    change["id"] = id;
    ASSERT_EQ(api.Call("PUT", "/application", change).code(), 200) << c.what;
    EXPECT_EQ(linked(), c.links) << c.what;
  }
  // None of the updates sent url or sort: the first keeps its value, the second goes from 3 to 0.
  json stored = api.Docs(tm::ApplicationTableName, {{"_id", {{"$oid", id}}}})[0];
  EXPECT_EQ(stored["url"], "https://wiki.example.com") << "an absent url is kept";
  EXPECT_EQ(stored["sort"], 0) << "an absent sort is written as 0";

  // Removing a category drops it from the application; removing the
  // application drops its links.
  ASSERT_EQ(api.Get("DELETE", "/category", "id=" + c1).code(), 200);
  EXPECT_EQ(linked(), c2);
  // Deleting a category removes links only; both applications remain.
  EXPECT_EQ(api.Docs(tm::ApplicationTableName).size(), 2u);
  ASSERT_EQ(api.Get("DELETE", "/application", "id=" + id).code(), 200);
  EXPECT_TRUE(api.Docs(tm::ApplicationCategoryTableName).empty());
  EXPECT_EQ(api.Call("PUT", "/application", {{"id", id}}).message(), "数据库错误: not found");
}

TEST_F(PortalTest, SecurityPolicyRoundTrip) {
  // Mixes text, an integer, a fraction and a nested object, so a type lost in storage shows up.
  const json config = {{"text", "internal"}, {"fontSize", 14}, {"alpha", 0.5}, {"nested", {{"rows", 3}}}};
  ASSERT_EQ(api.Call("POST", "/application",
                     {{"name", "mail"}, {"url", "https://mail.example.com"}, {"icon", "m.png"},
                      {"securityPolicy", {{"watermarkEnable", true}, {"watermarkConfig", config}, {"copyDisable", true}}}})
                .code(),
            200);
  json stored = api.Docs(tm::ApplicationTableName)[0]["securityPolicy"];
  EXPECT_EQ(stored["watermarkenable"], true) << "stored under the lower-case key";
  EXPECT_FALSE(stored.contains("watermarkEnable"));
  Envelope r = api.Get("GET", "/application", "");
  // The API answers with the mixed-case keys of the request, although the store holds lower-case
  // ones.
  const json& sp = r.result()[0]["securityPolicy"];
  EXPECT_EQ(sp["watermarkEnable"], true);
  EXPECT_EQ(sp["copyDisable"], true);
  EXPECT_EQ(sp["watermarkConfig"], config);
  // Integers stay integers on the way back.
  EXPECT_NE(r.raw.find("\"fontSize\":14,"), std::string::npos) << r.raw;
  // Searched in the raw text because the parsed comparison above treats 3 and 3.0 as equal.
  EXPECT_NE(r.raw.find("\"rows\":3}"), std::string::npos) << r.raw;
  EXPECT_EQ(r.result()[0]["categoryIds"], "");
  // A number where the policy object belongs must fail the request with code 10000.
  EXPECT_EQ(api.Call("POST", "/application", {{"name", "x"}, {"url", "u"}, {"icon", "i"}, {"securityPolicy", 1}}).code(),
            10000);
}

}  // namespace
}  // namespace tadmin::controller::portal
