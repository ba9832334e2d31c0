// What the operation log keeps of a body and a URL.
#include "tarnvale-admin-api/middleware/mask.h"

#include <gtest/gtest.h>

namespace tadmin::middleware {
namespace {

TEST(OperateLogMask, Bodies) {
  struct Case {
    const char* why;
    std::string body, want;
  } cases[] = {
      {"password and its confirmation, the rest unchanged",
       R"({"username":"a","password":"x","confirmpassword":"x"})",
       R"({"username":"a","password":"******","confirmpassword":"******"})"},
      {"any case, any fragment; order and spacing kept",
       "{ \"OldPassWord\" : \"p\",\n \"clientSecret\":\"s\", \"TOKEN\":\"t\", \"dnsApiKey\":\"k\", \"z\":1.50 }",
       "{ \"OldPassWord\" : \"******\",\n \"clientSecret\":\"******\", \"TOKEN\":\"******\", \"dnsApiKey\":\"******\", \"z\":1.50 }"},
      {"the private key named key, but not keys that only hold the word",
       R"({"key":"-----BEGIN","Key":"x","keepAlive":true,"monkey":"m","keys":[1]})",
       R"({"key":"******","Key":"******","keepAlive":true,"monkey":"m","keys":[1]})"},
      {"nested objects and arrays at any depth",
       R"([{"a":{"b":[{"bindPassword":"p","n":null}]}},{"token":"t"}])",
       R"([{"a":{"b":[{"bindPassword":"******","n":null}]}},{"token":"******"}])"},
      {"a secret member's value of any type becomes the text",
       R"({"password":{"x":[1,{"y":"}"}]},"secret":123,"token":null,"apikey":[true],"after":"kept"})",
       R"({"password":"******","secret":"******","token":"******","apikey":"******","after":"kept"})"},
      {"escaped key and strings with quotes, braces and commas",
       R"({"pass\u0077ord":"a\"b","note":"x\",\"password\":\"y","q":"]}"})",
       R"({"pass\u0077ord":"******","note":"x\",\"password\":\"y","q":"]}"})"},
      {"numbers as written", R"({"n":1e5,"m":-0.0,"big":123456789012345678901234567890})",
       R"({"n":1e5,"m":-0.0,"big":123456789012345678901234567890})"},
      {"empty containers", R"({"a":{},"b":[],"password":[]})", R"({"a":{},"b":[],"password":"******"})"},
      {"a form body is kept as received", "username=a&password=x", "username=a&password=x"},
      {"a JSON scalar is kept", R"("password")", R"("password")"},
      {"broken JSON is kept", R"({"password":"x")", R"({"password":"x")"},
      {"an empty body stays empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(MaskBody(c.body), c.want);
  }
}

TEST(OperateLogMask, DeeplyNestedBodyCostsNoStack) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(MaskBody(deep), deep);
  const std::string secret = R"({"password":)" + deep + "}";
  EXPECT_EQ(MaskBody(secret), R"({"password":"******"})");
}

TEST(OperateLogMask, Urls) {
  struct Case {
    const char* why;
    std::string url, want;
  } cases[] = {
      {"the SMS code of a DELETE", "/api/v1/sys/client/proxy?ids=a&ids=b&code=123456",
       "/api/v1/sys/client/proxy?ids=a&ids=b&code=******"},
      {"escaped or capitalised key", "/p?%63ode=1&Code=2&x=3", "/p?%63ode=******&Code=******&x=3"},
      {"other keys and empty pairs untouched", "/p?codes=1&&code&x=", "/p?codes=1&&code&x="},
      {"no query", "/api/v1/device/auth/enable", "/api/v1/device/auth/enable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(MaskUrl(c.url), c.want);
  }
}

}  // namespace
}  // namespace tadmin::middleware
