// Route names, the counted envelope and binding of console requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/http/router.h"
#include "tarnvale-admin-api/utils/check_param.h"
#include "tarnvale-admin-api/utils/response.h"
#include "tarnvale-admin-api/utils/route_name.h"

namespace tadmin::utils {
namespace {

TEST(UrlToRouteName, Table) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/audit/vpn/log", "audit-vpn-log"},
      {"audit/vpn/log", "audit-vpn-log"},      // no leading slash: nothing dropped
      {"//double", "-double"},                 // only one leading slash is dropped
      {"/sys/randomImage/:captchaId", "sys-randomImage-@captchaId"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlToRouteName(c.path), c.name) << c.path;
}

TEST(Envelope, CountedListsAndErrors) {
  tv::http::Request req;
  tv::http::Response res;
  tv::http::Context c(req, res);
  ResponseOkWithCount(0, nlohmann::ordered_json::array(), c);
  auto j = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "result", "success", "timestamp", "total"}));
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["result"], nlohmann::ordered_json::array());
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");

  ResponseError(kCodeCloud, "relay down", c);
  j = nlohmann::ordered_json::parse(res.body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(j["message"], "云端返回错误: relay down");
  EXPECT_TRUE(j["result"].is_null());
  EXPECT_FALSE(j.contains("total"));
}

struct PageQuery {
  static constexpr const char* kTypeName = "PageQuery";
  int64_t PageNo = 0;
  std::string Name;
  template <class V, class R>
  static void Params(V& v, R& r) {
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
      EXPECT_TRUE(j["message"].get<std::string>().starts_with("参数错误: 参数验证失败: [ ")) << j["message"];
    }
  }
}

}  // namespace
}  // namespace tadmin::utils
