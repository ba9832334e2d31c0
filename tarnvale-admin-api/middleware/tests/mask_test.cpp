// What the operation log keeps of a body and a URL.
#include "tarnvale-admin-api/middleware/mask.h"

#include <gtest/gtest.h>

namespace tadmin::middleware {
namespace {

// Passes no media type, so the content alone selects JSON or pair masking. The cases compare whole
// strings, because spacing, member order and number spelling must survive: 1.50 must not come back
// as 1.5. The broken body {"password":"x" fails the JSON check and holds no "=", so pair masking
// returns it as it came.
TEST(OperateLogMask, Bodies) {
  struct Case {
    const char* why;
    // `want` is the exact text expected, not an equivalent document.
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
      {"the SMS code, but not keys that only hold the word", R"({"code":"123456","roleCode":"r"})",
       R"({"code":"******","roleCode":"r"})"},
      {"a JSON scalar is kept", R"("password")", R"("password")"},
      {"broken JSON is kept", R"({"password":"x")", R"({"password":"x")"},
      {"an empty body stays empty", "", ""},
  };
  for (const auto& c : cases) {
    // Adds the case's description to a failure message, since all cases share one assertion line.
    SCOPED_TRACE(c.why);
    // EXPECT rather than ASSERT, so one failing case does not hide those after it.
    EXPECT_EQ(MaskBody(c.body), c.want);
  }
}

// Each format the binding reads, by its media type.
TEST(OperateLogMask, BodyFormats) {
  // In MessagePack 0x82 opens a map of two pairs, and 0xa8, 0xa1 and 0xa2 open strings of 8, 1 and
  // 2 bytes. No letter right after an escape is a hex digit, so each escape ends where it should;
  // changing the text means changing these length bytes.
  const std::string msgpack = "\x82\xa8username\xa1u\xa8password\xa2pw";
  // The decoded formats are expected as compact JSON with sorted keys, since the tree is an
  // nlohmann::json object: the YAML case gives list, newPassword, username although username came
  // first. Form, JSON and multipart cases expect their original order and framing. In the
  // multipart case the part named token stays readable because it has a filename, which makes it a
  // file part.
  struct Case {
    const char* why;
    std::string type, body, want;
  } cases[] = {
      {"form", "application/x-www-form-urlencoded", "username=a&oldpassword=x&Pass%77ord=y&code=1&b=&password",
       "username=a&oldpassword=******&Pass%77ord=******&code=******&b=&password"},
      {"form without a media type", "", "password=x&n=1", "password=******&n=1"},
      {"JSON whatever the media type says", "text/plain", R"({"password":"x"})", R"({"password":"******"})"},
      {"xml: elements at any depth and attributes", "application/xml; charset=utf-8",
       R"(<?xml version="1.0"?><r a="1" token="t"><password>x<b>y</b></password><u>n</u><d><secret>s</secret></d></r>)",
       R"(<?xml version="1.0"?><r a="1" token="******"><password>******</password><u>n</u><d><secret>******</secret></d></r>)"},
      {"xml that cannot be read", "text/xml", "<r><password>x</r>", "******"},
      {"yaml", "application/x-yaml", "username: u\nnewPassword: x\nlist:\n  - {code: 1}\n",
       R"({"list":[{"code":"******"}],"newPassword":"******","username":"u"})"},
      {"yaml that cannot be read", "application/x-yaml", "password: [x\n", "******"},
      {"yaml past the nesting limit", "application/x-yaml", "password: " + std::string(300, '['), "******"},
      {"toml", "application/toml", "username = 'u'\n[ldap]\nbindPassword = 'x'\n",
       R"({"ldap":{"bindPassword":"******"},"username":"u"})"},
      {"msgpack", "application/msgpack", msgpack, R"({"password":"******","username":"u"})"},
      {"msgpack that cannot be read", "application/x-msgpack", "\x82\xa8password", "******"},
      {"multipart: text parts by name, file parts kept", "multipart/form-data; boundary=XY",
       "--XY\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nx\r\n"
       "--XY\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nu\r\n"
       "--XY\r\nContent-Disposition: form-data; name=\"token\"; filename=\"t.txt\"\r\n\r\nfile\r\n--XY--\r\n",
       "--XY\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n******\r\n"
       "--XY\r\nContent-Disposition: form-data; name=\"user\"\r\n\r\nu\r\n"
       "--XY\r\nContent-Disposition: form-data; name=\"token\"; filename=\"t.txt\"\r\n\r\nfile\r\n--XY--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The media type goes in as a client would send it, parameters included: multipart needs its
    // boundary from there, and the XML case checks that a charset does not hide the type.
    EXPECT_EQ(MaskBody(c.body, c.type), c.want);
  }
}

// Guards the loops that replace recursion: a version calling itself per level could overflow the
// stack at 200,000 levels.
TEST(OperateLogMask, DeeplyNestedBodyCostsNoStack) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Nothing is secret here, so each bracket passes through MaskJson's own container stack and the
  // text must come back unchanged.
  EXPECT_EQ(MaskBody(deep), deep);
  const std::string secret = R"({"password":)" + deep + "}";
  // Here the nested value is skipped by ValueEnd, whose depth counter climbs to 200,000 and
  // returns to zero, leaving only the outer brace to copy.
  EXPECT_EQ(MaskBody(secret), R"({"password":"******"})");
}

// Keys are judged decoded but kept as written, so %63ode counts as code and stays %63ode. For
// "/p?next=/q?password=x&token=t" the cut at the first "?" leaves three pairs, next=/q, password=x
// and token=t, of which the last two are masked. Splitting at "&" alone would join the first two
// under the key next and leave the password readable.
TEST(OperateLogMask, Urls) {
  struct Case {
    const char* why;
    std::string url, want;
  } cases[] = {
      {"the SMS code of a DELETE", "/api/v1/sys/client/proxy?ids=a&ids=b&code=123456",
       "/api/v1/sys/client/proxy?ids=a&ids=b&code=******"},
      {"escaped or capitalised key", "/p?%63ode=1&Code=2&x=3", "/p?%63ode=******&Code=******&x=3"},
      {"every secret key", "/sys/user/changePassword?username=a&oldpassword=o&password=p&confirmpassword=c",
       "/sys/user/changePassword?username=a&oldpassword=******&password=******&confirmpassword=******"},
      {"a query inside the query", "/p?next=/q?password=x&token=t", "/p?next=/q?password=******&token=******"},
      {"other keys and empty pairs untouched", "/p?codes=1&&code&x=", "/p?codes=1&&code&x="},
      {"no query", "/api/v1/device/auth/enable", "/api/v1/device/auth/enable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Compares the full target, so a lost separator or empty pair, as in "&&", fails as well.
    EXPECT_EQ(MaskUrl(c.url), c.want);
  }
}

}  // namespace
}  // namespace tadmin::middleware
