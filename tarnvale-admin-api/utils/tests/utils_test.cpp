// Route names and the counted envelope.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/http/router.h"
#include "tarnvale-admin-api/utils/response.h"
#include "tarnvale-admin-api/utils/route_name.h"

namespace tadmin::utils {
namespace {

// After the one leading slash is dropped, each remaining "/" becomes "-" and the ":" of a
// parameter becomes "@". A path with nothing left gives an empty name.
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
  // ordered_json keeps the members as they stand in the text; plain json would sort them and so
  // hide a wrong order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "result", "success", "timestamp", "total"}));
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["result"], nlohmann::ordered_json::array());
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");

  // The second answer goes through the same context and replaces the first body. The failure is
  // told in the body alone, with the code's own prefix before the given text, while the HTTP
  // status stays 200.
  ResponseError(kCodeCloud, "relay down", c);
  j = nlohmann::ordered_json::parse(res.body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(j["message"], "云端返回错误: relay down");
  EXPECT_TRUE(j["result"].is_null());
  EXPECT_FALSE(j.contains("total"));
}

}  // namespace
}  // namespace tadmin::utils
