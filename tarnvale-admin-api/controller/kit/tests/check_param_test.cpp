// Binding of console requests: the query or the body by method and type,
// the rules, and the 10000 answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/http/router.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::kit {
namespace {

// Calls CheckParam on hand-built requests, without a server, and checks its verdict and, on a
// refusal, the JSON left in the response. PageQuery has an optional number and a required text,
// each with a JSON and a form name, so one type serves both the GET query and the POST body.
struct PageQuery {
  static constexpr const char* kTypeName = "PageQuery";
  int64_t PageNo = 0;
  std::string Name;
  template <class V, class R>
  static void Params(V& v, R& r) {
    // omitempty skips gte=1 for a zero, which is why the body with pageNo 0 passes.
    v.Int("PageNo", r.PageNo, {.json = "pageNo", .form = "pageNo", .binding = "omitempty,gte=1"});
    v.Text("Name", r.Name, {.json = "name", .form = "name", .binding = "required"});
  }
};

TEST(CheckParam, ConsoleQueriesAndFailures) {
  struct Case {
    const char* method;
    const char* query;
    const char* body;
    bool ok;
  } cases[] = {
      {"GET", "name=a&pageNo=2&_t=1700000000", "", true},  // the console's cache-buster is ignored
      {"GET", "pageNo=2", "", false},                      // required field missing
      {"POST", "", R"({"name":"a","pageNo":0})", true},
      {"POST", "", R"({"name":"a","pageNo":"x"})", false},
  };
  for (const auto& c : cases) {
    tv::http::Request req;
    req.method = c.method;
    req.query = c.query;
    req.body = c.body;
    if (*c.body) req.headers.Set("Content-Type", "application/json");
    tv::http::Response res;
    tv::http::Context ctx(req, res);
    PageQuery q;
    EXPECT_EQ(CheckParam(q, ctx), c.ok) << c.query << c.body;
    if (!c.ok) {
      auto j = nlohmann::json::parse(res.body);
      EXPECT_EQ(j["code"], tv::resp::kCodeParam);
      // Only the prefix is compared, because the text inside the brackets differs by failure.
      EXPECT_TRUE(j["message"].get<std::string>().starts_with("参数错误: 参数验证失败: [ ")) << j["message"];
    }
  }
}

}  // namespace
}  // namespace tadmin::controller::kit
