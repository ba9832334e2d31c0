// Request binding per media type, with the validator's texts.
#include "tarnvale-vpn-server/internal/utils/check_param.h"

#include <gtest/gtest.h>

namespace tvpn::internal::utils {
namespace {

// Both texts are required by the binding rules, but only Password also has a validate rule. That
// difference shows which rule set CheckParam and CheckParamForRawHttp each apply.
struct LoginParams {
  std::string Username, Password;
  int64_t Age = 0;
  bool Remember = false;
  static constexpr const char* kTypeName = "LoginParams";
  template <class V, class R>
  static void Params(V& v, R& r) {
    // Only json and form names are given, so the XML, TOML and YAML cases below go by the field
    // name.
    v.Text("Username", r.Username, {.json = "username", .form = "username", .binding = "required"});
    v.Text("Password", r.Password, {.json = "password", .form = "password", .binding = "required", .validate = "required"});
    v.Int("Age", r.Age, {.json = "age", .form = "age"});
    v.Bool("Remember", r.Remember, {.json = "remember", .form = "remember"});
  }
};

// The text names the record by kTypeName and the field by the first argument of v.Text, not by its
// JSON key.
const std::string kNoUser = "Key: 'LoginParams.Username' Error:Field validation for 'Username' failed on the 'required' tag";
const std::string kNoPass = "Key: 'LoginParams.Password' Error:Field validation for 'Password' failed on the 'required' tag";

// The defaults at the end let a row stop at the last value it needs: a row with an empty error and
// nothing more expects username "u", age 0 and remember false.
struct Case {
  const char* what;
  tv::bind::Request req;
  std::string error;  // empty: binds
  std::string username = "u";
  int64_t age = 0;
  bool remember = false;
};

// A router request as the server hands it over.
std::unique_ptr<tv::http::Request> Req(const tv::bind::Request& in) {
  auto r = std::make_unique<tv::http::Request>();
  r->method = in.method;
  // An empty type sets no header at all, so those rows test a request without a Content-Type.
  if (!in.content_type.empty()) r->headers.Set("Content-Type", in.content_type);
  r->query = in.query;
  r->body = in.body;
  return r;
}

// Sends each row through CheckParam with a new record and response, so no value carries over. A
// row that binds has its fields compared, and a row that fails has its whole error envelope
// checked.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    LoginParams p;
    tv::http::Response res;
    auto req = Req(c.req);
    tv::http::Context ctx(*req, res);
    bool ok = CheckParam(p, ctx);
    const tv::http::Response& reply = res;
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.what << ": " << reply.body;
      EXPECT_EQ(p.Username, c.username) << c.what;
      EXPECT_EQ(p.Age, c.age) << c.what;
      EXPECT_EQ(p.Remember, c.remember) << c.what;
      continue;
    }
    // A row that binds against expectation returns from the function here, so the rows after it do
    // not run.
    ASSERT_FALSE(ok) << c.what;
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body["code"], 10000) << c.what;
    EXPECT_EQ(body["success"], false);
    EXPECT_TRUE(body["result"].is_null());
    // Two prefixes stack up: the text for code 10000, then the binding detail. An empty JSON body
    // gives "参数错误: 参数验证失败: [ EOF ]".
    EXPECT_EQ(body["message"], "参数错误: 参数验证失败: [ " + c.error + " ]") << c.what;
  }
}

// An empty string counts as missing under the required rule, and several failures are joined by
// newlines in field order. A decode error is answered alone: "[1]" supplies neither required
// field, yet no required line appears.
TEST(CheckParam, Json) {
  const char* ct = "application/json";
  RunCases({
      {"members", {"POST", ct, "", R"({"username":"u","password":"p","age":3,"remember":true})"}, "", "u", 3, true},
      {"keys in another case, unknown members ignored", {"POST", "application/json; charset=utf-8", "", R"({"USERNAME":"u","Password":"p","x":[1]})"}, ""},
      {"empty body: end of input", {"POST", ct, "", ""}, "EOF"},
      {"one required field missing", {"POST", ct, "", R"({"password":"p"})"}, kNoUser},
      {"both missing: one line each", {"POST", ct, "", R"({"username":""})"}, kNoUser + "\n" + kNoPass},
      {"wrong type", {"POST", ct, "", R"({"username":"u","password":"p","age":"3"})"}, "cannot unmarshal string into field Age of type int64"},
      {"not an object", {"POST", ct, "", "[1]"}, "cannot unmarshal array into the request record"},
  });
}

// GET and DELETE take the query, and the stray "{" body of the first row must not matter. In a
// posted form the body's username=u beats the query's username=q. Both %20 and + decode to a
// space, so "a%20b+c" becomes "a b c".
TEST(CheckParam, FormAndQuery) {
  RunCases({
      {"GET reads the query whatever the type", {"GET", "application/json", "username=u&password=p&age=7", "{"}, "", "u", 7},
      {"DELETE without a content type reads the query", {"DELETE", "", "username=u&password=p", ""}, ""},
      {"escapes decoded", {"GET", "", "username=a%20b+c&password=p", ""}, "", "a b c"},
      {"POST form body wins over the query", {"POST", "application/x-www-form-urlencoded", "username=q&password=p", "username=u&remember=true"}, "", "u", 0, true},
      {"unknown query keys tolerated", {"GET", "", "_t=123&username=u&password=p", ""}, ""},
      {"bad number", {"GET", "", "username=u&password=p&age=x", ""}, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"bad escape", {"GET", "", "username=%zz", ""}, "invalid URL escape \"%zz\""},
      {"missing", {"GET", "", "username=u", ""}, kNoPass},
  });
}

// The age comes from the query and the texts from the parts, so a multipart request binds both
// together. Cutting the body at 40 bytes ends it inside the first part's header.
TEST(CheckParam, Multipart) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nu\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nignored\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\np\r\n--XyZ--\r\n";
  RunCases({
      {"fields", {"POST", "multipart/form-data; boundary=XyZ", "age=2", body}, "", "u", 2},
      {"no boundary", {"POST", "multipart/form-data", "", body}, "no multipart boundary param in Content-Type"},
      {"truncated", {"POST", "multipart/form-data; boundary=XyZ", "", body.substr(0, 40)}, "multipart: NextPart: EOF"},
  });
}

// Names are matched by case here, unlike JSON keys: <username> leaves Username empty and fails the
// required rule. Spaces around a number are dropped, so " 4 " binds as 4.
TEST(CheckParam, Xml) {
  RunCases({
      {"elements by field name", {"POST", "application/xml", "", "<r><Username>u</Username><Password>p</Password><Age> 4 </Age></r>"}, "", "u", 4},
      {"text/xml too; json keys are not xml names", {"POST", "text/xml", "", "<r><username>u</username><Password>p</Password></r>"}, kNoUser},
      {"empty", {"POST", "application/xml", "", ""}, "EOF"},
  });
}

TEST(CheckParam, TomlYamlMsgpackProtobuf) {
  // The packed bytes are passed on as an iterator range, which keeps any zero byte that a C string
  // would end at.
  auto mp = nlohmann::json::to_msgpack(nlohmann::json{{"username", "u"}, {"password", "p"}, {"age", 5}});
  std::vector<Case> cases = {
      {"toml by field name in any case", {"POST", "application/toml", "", "username = \"u\"\nPASSWORD = \"p\"\nage = 9\n"}, "", "u", 9},
      {"yaml by lower-cased field name", {"POST", "application/x-yaml", "", "username: u\npassword: p\nremember: true\n"}, "", "u", 0, true},
      {"yaml missing", {"POST", "application/x-yaml", "", "password: p\n"}, kNoUser},
      {"msgpack", {"POST", "application/x-msgpack", "", std::string(mp.begin(), mp.end())}, "", "u", 5},
      {"msgpack other type name", {"POST", "application/msgpack", "", std::string(mp.begin(), mp.end())}, "", "u", 5},
      {"msgpack empty", {"POST", "application/msgpack", "", ""}, "EOF"},
      {"protobuf answers its decode error", {"POST", "application/x-protobuf", "", "\x0a\x01u"}, "request record is not a protocol buffers message"},
  };
  RunCases(cases);
  // A TOML syntax error carries the parser's own text.
  LoginParams p;
  tv::http::Response reply;
  auto req = Req({"POST", "application/toml", "", "username = "});
  tv::http::Context ctx(*req, reply);
  EXPECT_FALSE(CheckParam(p, ctx));
  // Only the fixed prefix is compared, so the test does not depend on the parser's wording.
  EXPECT_NE(nlohmann::json::parse(reply.body)["message"].get<std::string>().find("参数错误: 参数验证失败: [ "), std::string::npos);
}

// The expected error has three forms: no value means the body binds, "*" accepts any error text,
// and anything else must match exactly.
TEST(CheckParamForRawHttp, JsonWhateverTheTypeAndValidateTags) {
  struct RawCase {
    const char* what;
    std::string body;
    std::optional<std::string> error;
  } cases[] = {
      {"binding rules are not checked here", R"({"password":"p"})", std::nullopt},
      {"validate rule", R"({"username":"u"})", kNoPass},
      {"key case ignored", R"({"PASSWORD":"p"})", std::nullopt},
      {"not JSON", "username=u", "*"},
      {"empty", "", "EOF"},
  };
  for (const auto& c : cases) {
    LoginParams p;
    tv::http::Request req;
    req.method = "POST";
    // A type that is not JSON is set on purpose, so a row that binds proves the header is not
    // consulted.
    req.headers.Set("Content-Type", "text/plain");
    req.body = c.body;
    auto e = CheckParamForRawHttp(p, req);
    if (!c.error) {
      // The message is evaluated only when the check fails, which is when e holds an error, so an
      // empty optional is not dereferenced.
      EXPECT_FALSE(e) << c.what << ": " << *e;
    } else if (*c.error == "*") {
      EXPECT_TRUE(e) << c.what;
    } else {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(*e, *c.error) << c.what;
    }
  }
}

TEST(Response, EnvelopeForms) {
  tv::http::Request req;
  tv::http::Response ok;
  tv::http::Context ctx(req, ok);
  // Starts from another status to show that the answer overwrites it.
  ok.status = 500;
  ResponseOk(nullptr, ctx);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The first 51 characters end just after the "success" key. Comparing them as text also fixes
  // the key order, while the time in the envelope rules out comparing the whole body.
  EXPECT_EQ(ok.body.substr(0, 51), R"({"code":200,"message":"OK","result":null,"success":)");
  EXPECT_NE(ok.body.back(), '\n');
  tv::http::Response raw;
  ResponseErrorForRawHttp(20000, "boom", raw);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body.back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(raw.body)["message"], "数据库错误: boom");
  tv::http::Response list;
  ResponseOkForRawHttp(nlohmann::ordered_json::array(), list);
  EXPECT_EQ(list.body.back(), '\n');
  EXPECT_EQ(list.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace tvpn::internal::utils
