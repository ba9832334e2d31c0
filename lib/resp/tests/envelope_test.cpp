#include "lib/resp/envelope.h"

#include <gtest/gtest.h>

namespace tv::resp {
namespace {

TEST(Envelope, Forms) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {OkBody(nullptr, 1700000000000),
       R"({"code":200,"message":"OK","result":null,"success":true,"timestamp":1700000000000})"},
      {ErrorBody(CommonCodes(), 10000, "x", 5), R"({"code":10000,"message":"参数错误: x","result":null,"success":false,"timestamp":5})"},
      // a code outside the table: the message starts with ": "
      {ErrorBody(CommonCodes(), 12345, "y", 5), R"({"code":12345,"message":": y","result":null,"success":false,"timestamp":5})"},
      // the result keeps its own key order; html characters are escaped
      {OkBody(nlohmann::ordered_json{{"z", "<a&b>"}, {"a", 1}}, 5),
       R"({"code":200,"message":"OK","result":{"z":"\u003ca\u0026b\u003e","a":1},"success":true,"timestamp":5})"},
      // invalid UTF-8 from a client or the database is replaced, never thrown
      {OkBody(nlohmann::ordered_json{{"n", std::string("a\xff" "b")}}, 5),
       "{\"code\":200,\"message\":\"OK\",\"result\":{\"n\":\"a\xef\xbf\xbd" "b\"},\"success\":true,\"timestamp\":5}"},
      {Envelope(true, 200, "OK", nlohmann::ordered_json::array(), 5, 0),
       R"({"code":200,"message":"OK","result":[],"success":true,"timestamp":5,"total":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.body, c.want);
}

}  // namespace
}  // namespace tv::resp
