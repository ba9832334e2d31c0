// The check of one data-permission rule, and the join of a filter with the
// condition a route's data-permission step left.
#include "tarnvale-admin-api/utils/data_perms.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include "lib/http/router.h"
#include "lib/record/record.h"

namespace tadmin::utils {
namespace {

// Canonical JSON names the number types, so a comparison also catches an integer stored where a
// double is expected.
std::string Canonical(const tv::mongo::Doc& d) { return tv::record::CanonicalJson(d.get()); }

// Runs each field and value through both the element builder and the check, which must agree on
// what is accepted. Numbers are expected as doubles: the value 1 ends up as "1.0" under
// $numberDouble.
TEST(DataPermsRule, AppliedOrRefused) {
  enum Want { kApplied, kRefused, kNotJson };
  struct Case {
    const char* field;
    const char* value;
    Want want;
    const char* condition;  // canonical JSON of {"$or": [element]} when applied
  } cases[] = {
      {"username", R"("admin")", kApplied, R"({ "$or" : [ { "username" : "admin" } ] })"},
      {"status", "1", kApplied, R"({ "$or" : [ { "status" : { "$numberDouble" : "1.0" } } ] })"},
      {"profile.city", R"({"$in":["a","b"],"$nin":[2]})", kApplied,
       R"({ "$or" : [ { "profile.city" : { "$in" : [ "a", "b" ], "$nin" : [ { "$numberDouble" : "2.0" } ] } } ] })"},
      {"username", R"({"$regex":"^a","$options":"i"})", kApplied,
       R"({ "$or" : [ { "username" : { "$regex" : "^a", "$options" : "i" } } ] })"},
      {"n", R"({"$gt":1,"$gte":1,"$lt":9,"$lte":9,"$eq":5,"$ne":6,"$exists":true})", kApplied, nullptr},
      {"meta", R"({"b":1,"a":null})", kApplied,
       R"({ "$or" : [ { "meta" : { "b" : { "$numberDouble" : "1.0" }, "a" : null } } ] })"},
      {"username", "abc", kNotJson, nullptr},
      {"username", "", kNotJson, nullptr},
      {"username", R"j({"$where":"sleep(1000)"})j", kRefused, nullptr},
      {"username", R"({"$expr":{"$eq":["$a","$b"]}})", kRefused, nullptr},
      {"username", R"({"$in":[{"$function":{}}]})", kRefused, nullptr},
      {"username", R"({"$not":{"$eq":1}})", kRefused, nullptr},
      {"$where", R"("1")", kRefused, nullptr},
      {"a.$b", R"("1")", kRefused, nullptr},
      {"a..b", R"("1")", kRefused, nullptr},
      {"", R"("1")", kRefused, nullptr},
  };
  for (const auto& c : cases) {
    // Names the failing pair, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.field) + " = " + c.value);
    auto element = DataPermsElement(c.field, c.value);
    auto check = CheckDataPermsRule(c.field, c.value);
    EXPECT_EQ(check.has_value(), c.want == kApplied) << (check ? "" : check.error());
    if (c.want != kApplied) {
      ASSERT_FALSE(element);
      // Separates the two kinds of failure: abc without quotes does not parse at all, while a
      // $where object parses but is refused for its content.
      EXPECT_EQ(element.error().not_json, c.want == kNotJson) << element.error().text;
      continue;
    }
    ASSERT_TRUE(element) << element.error().text;
    // A row without a condition only has to be accepted; its document is not compared.
    if (!c.condition) continue;
    // The builder takes a list of elements, so the single one is wrapped in an array and appears
    // as the only member of $or.
    auto doc = DataPermsCondition(nlohmann::ordered_json::array({*element}));
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(Canonical(*doc), c.condition);
  }
}

TEST(DataPermsRule, TooDeepOrUnstorableIsRefused) {
  // 150 arrays inside each other: valid JSON, refused for its depth.
  const std::string deep = std::string(150, '[') + std::string(150, ']');
  EXPECT_FALSE(CheckDataPermsRule("a", deep));
  EXPECT_FALSE(CheckDataPermsRule("a", R"({"x\u0000y":1})"));
}

// Covers both ways through the join: an untouched context returns the query as it is, a condition
// in the context puts both under $and.
TEST(QueryWithDataPerms, JoinsOnlyWhenTheStepLeftACondition) {
  tv::http::Request req;
  tv::http::Response res;
  tv::http::Context c(req, res);

  tv::mongo::Doc query;
  BSON_APPEND_UTF8(query.get(), "username", "bob");
  // Taken before the move, to show afterwards that the document was handed through and not copied.
  const bson_t* given = query.get();
  auto same = QueryWithDataPerms(std::move(query), c);
  EXPECT_EQ(same.get(), given) << "the very query comes back";

  auto cond = DataPermsCondition(nlohmann::ordered_json::array({*DataPermsElement("status", "1")}));
  ASSERT_TRUE(cond);
  // Plays the part of the route's step by putting the condition into the context by hand.
  c.SetValue(kDataPerms, std::make_shared<const tv::mongo::Doc>(std::move(*cond)));
  // The $or stays a member of its own beside the filter, so both must hold for a row to match.
  auto joined = QueryWithDataPerms(std::move(same), c);
  EXPECT_EQ(Canonical(joined),
            R"({ "$and" : [ { "username" : "bob" }, { "$or" : [ { "status" : { "$numberDouble" : "1.0" } } ] } ] })");
}

}  // namespace
}  // namespace tadmin::utils
