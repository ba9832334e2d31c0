// The admin program's HTTP frame over real sockets with curl: the console
// token (cross-checked with PyJWT), cross-origin answers, the redirect for
// unmatched requests, the embedded console and uploaded files.
#include "tarnvale-admin-api/router/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "lib/http/server.h"
#include "lib/jwt/hmac_token.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/store_env.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/router/status.h"

namespace tadmin::router::fixture {
const tv::embed::Tree& Console();
}

namespace tadmin::router {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tv::testkit::Curl;
using tv::testkit::CurlResult;

constexpr const char* kKey = "console-key";
// The engine's clock stands still at this second, so expiry cases can sit exactly on the limit:
// exp = now passes, now - 1 fails.
constexpr int64_t kNow = 1700000000;
// Ends in the space that parts the head word from the token; the word is compared
// case-sensitively.
constexpr const char* kHead = "tarnvale-admin-api ";
constexpr const char* kUser = "5db002504da8ad2e24d0052d";
constexpr const char* kRole1 = "65b0000000000000000000a1";
constexpr const char* kRole2 = "65b0000000000000000000a2";
// What RoleIds must return: the two links SetUp plants, joined by a comma, and not the roleIds
// claim of a token.
constexpr const char* kRoles = "65b0000000000000000000a1,65b0000000000000000000a2";

std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool HavePyJwt() { return tv::testkit::Run({Python(), "-c", "import jwt"}).exit_code == 0; }

// Runs a PyJWT snippet with the key and clock; its last output line is the result.
std::string PyJwt(const std::string& code) {
  // The key and the clock go in as arguments, so a snippet can use the names key and now without
  // quoting either value.
  auto r = tv::testkit::Run({Python(), "-c", "import jwt, sys\nkey, now = sys.argv[1], int(sys.argv[2])\n" + code,
                             kKey, std::to_string(kNow)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Just the trailing line ends are stripped, so a snippet must print its result and nothing else.
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Each test gets a fresh store, its own upload folder and a server on a free port. Requests go
// through the whole engine over a socket, and the handlers report what reached them through the
// body and the handled counter.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uploads = tmp / "uploads";
    fs::create_directories(uploads / "sub");
    tv::testkit::WriteFile(uploads / "a.txt", "uploaded text");
    // A folder with an index.html is the tempting case: serving it would put this text in an
    // answer, and the upload test looks for it.
    tv::testkit::WriteFile(uploads / "sub" / "index.html", "<p>never listed</p>");
    tv::testkit::WriteFile(tmp / "secret.txt", "outside the upload folder");

    // The route steps read and write the store: an empty database of the
    // test's own, so that no rule restricts and records land somewhere.
    if (auto why = tv::testkit::UseFreshDatabase(); !why.empty()) GTEST_SKIP() << why;
    // The token check finds the token's user, signed in and not frozen.
    auto user = tv::testkit::InsertJson(
        "System_User", R"({"_id": {"$oid": ")" + std::string(kUser) + R"("}, "username": "admin", "status": 1})");
    // A fatal failure or a skip in SetUp keeps the test body from running, but TearDown still
    // runs, with server still null.
    ASSERT_TRUE(user) << user.error();
    // The roles handlers see are the user's links, whatever the token claims.
    for (const char* role : {kRole1, kRole2}) {
      auto link = tv::testkit::InsertJson(
          "System_UserRole", R"({"userId": ")" + std::string(kUser) + R"(", "roleId": ")" + role + R"("})");
      ASSERT_TRUE(link) << link.error();
    }
    auth = middleware::DefaultAuth(kKey);
    auth.Now = [] { return kNow; };
    RouteTable table;
    table.public_routes = {{"GET", "/api/v1/status", Status}};
    // Echoes what the steps before it left in the context, as user|roles|token, so one body
    // comparison covers all three.
    auto me = [this](tv::http::Context& c) -> asio::awaitable<void> {
      ++handled;
      c.res.body = middleware::UserId(c) + "|" + middleware::RoleIds(c) + "|" +
                   (c.Value(middleware::kJwtToken) ? "token" : "-");
      co_return;
    };
    auto boom = [](tv::http::Context&) -> asio::awaitable<void> {
      // Thrown when the coroutine is awaited, not when it is called: the co_return below, though
      // not reached, is what makes the lambda a coroutine.
      throw std::runtime_error("handler fault");
      co_return;
    };
    // The same handler sits behind different steps, so a difference between these routes comes
    // from Log or DataRule and not from the handler.
    table.groups = {{"/api/v1/t",
                     {{"GET", "/me", me, SelfService()},
                      {"POST", "/me", me, SelfService(), Log("修改")},
                      {"GET", "/list", me, SelfService(), DataRule("system/UserList")},
                      {"GET", "/boom", boom, SelfService()}}}};
    engine = NewEngine(table, {&fixture::Console(), "/upload/", uploads.string(), middleware::TokenCheck(auth)});
    // Port 0 lets the system pick a free port; base is built from the port it got.
    auto s = tv::http::Server::Listen(io.io(), "127.0.0.1:0", engine, {});
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    server->Start([](std::string) {});
    base = "http://127.0.0.1:" + std::to_string(server->Port());
  }
  void TearDown() override {
    // The server is destroyed while the I/O thread still runs, and before the engine and the
    // counter its handlers use.
    server.reset();
    io.Stop();
  }

  CurlResult WithToken(const std::string& header_value, const std::string& path = "/api/v1/t/me") {
    return Curl("GET", base + path, {"-H", "X-Access-Token: " + header_value});
  }

  tv::testkit::TempDir tmp;
  fs::path uploads;
  middleware::AuthMiddlerware auth;
  std::atomic<int> handled{0};
  tv::testkit::IoThread io;
  std::shared_ptr<tv::http::Router> engine;
  std::unique_ptr<tv::http::Server> server;
  std::string base;
};

TEST_F(EngineTest, TokenCheckAgainstPyJwt) {
  if (!HavePyJwt()) GTEST_SKIP() << "PyJWT (python3-jwt) is not installed";
  // An unclosed Python dict: each case adds its exp, or none, and the closing brace. The claimed
  // roles r1,r2 differ from the stored links, so the accepted case shows which of the two counts.
  const std::string claims = "{'id': '" + std::string(kUser) + "', 'roleIds': 'r1,r2', 'orig_iat': now - 10";
  // Expires at exactly the fixed clock and is still valid then. The head-word cases reuse it, so
  // their refusal can come only from the form of the header.
  const std::string good = PyJwt("print(jwt.encode(" + claims + ", 'exp': now}, key, algorithm='HS256'))");
  struct Case {
    std::string what, header;  // header empty: none sent
    std::string failure;       // empty: passes
  } cases[] = {
      {"no header", "", "auth header is empty"},
      {"another head word", "Bearer " + good, "auth header is invalid"},
      {"head word in other case", "Tarnvale-admin-api " + good, "auth header is invalid"},
      {"head word alone", "tarnvale-admin-api", "auth header is invalid"},
      {"two segments", kHead + std::string("abc.def"), "token contains an invalid number of segments"},
      {"algorithm none",
       kHead + PyJwt("print(jwt.encode(" + claims + ", 'exp': now + 60}, None, algorithm='none'))"),
       "invalid signing algorithm"},
      {"HS512", kHead + PyJwt("print(jwt.encode(" + claims + ", 'exp': now + 60}, key, algorithm='HS512'))"),
       "invalid signing algorithm"},
      {"other key", kHead + PyJwt("print(jwt.encode(" + claims + ", 'exp': now + 60}, 'other', algorithm='HS256'))"),
       "signature is invalid"},
      {"other key and expired",  // the signature is reported before the expiry
       kHead + PyJwt("print(jwt.encode(" + claims + ", 'exp': now - 60}, 'other', algorithm='HS256'))"),
       "signature is invalid"},
      {"expired a second ago", kHead + PyJwt("print(jwt.encode(" + claims + ", 'exp': now - 1}, key, algorithm='HS256'))"),
       "Token is expired"},
      {"no expiry", kHead + PyJwt("print(jwt.encode(" + claims + "}, key, algorithm='HS256'))"), "missing exp field"},
      {"exp equal to now", kHead + good, ""},
  };
  for (const auto& c : cases) {
    const int before = handled;
    CurlResult r = c.header.empty() ? Curl("GET", base + "/api/v1/t/me") : WithToken(c.header);
    // A refused token is still HTTP 200; the refusal is in the JSON code.
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.err;
    if (c.failure.empty()) {
      EXPECT_EQ(r.body, std::string(kUser) + "|" + kRoles + "|token") << c.what;
      EXPECT_EQ(r.Header("WWW-Authenticate"), "") << c.what;
      continue;
    }
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["code"], 40000) << c.what;
    EXPECT_EQ(j["success"], false) << c.what;
    EXPECT_EQ(j["message"], "没有访问权限: " + c.failure) << c.what;
    EXPECT_EQ(r.Header("WWW-Authenticate"), "JWT realm=tarnvale-admin-api") << c.what;
    // The error body alone would not show this: a handler could run and have its answer replaced.
    EXPECT_EQ(handled, before) << c.what << ": the handler ran";
  }
  // The route steps sit behind the check: a refused request reaches neither.
  const int before = handled;
  for (const char* path : {"/api/v1/t/list"})
    EXPECT_EQ(nlohmann::json::parse(Curl("GET", base + path).body)["code"], 40000);
  // This route also has the Log step, and the missing token must stop the request before it.
  EXPECT_EQ(nlohmann::json::parse(Curl("POST", base + "/api/v1/t/me").body)["code"], 40000);
  EXPECT_EQ(handled, before);
  // With no menu or rule in the store the data step restricts nothing, so the same route passes
  // with a valid token.
  EXPECT_EQ(WithToken(kHead + good, "/api/v1/t/list").body, std::string(kUser) + "|" + kRoles + "|token");
}

TEST_F(EngineTest, IssuedTokensVerifyWithPyJwt) {
  if (!HavePyJwt()) GTEST_SKIP() << "PyJWT (python3-jwt) is not installed";
  // PyJWT checks exp against the real time, so a token issued at kNow would already count as
  // expired there.
  middleware::InitAuth(middleware::DefaultAuth(kKey));  // the system clock
  auto t = middleware::CreateToken(kUser, "5e36ddf74da8ad2e24fb5f51");
  ASSERT_TRUE(t) << t.error();
  // decode checks signature and expiry and raises on failure, which shows as a non-zero exit. The
  // snippet prints an array of id, roles, lifetime in seconds and header.
  auto r = tv::testkit::Run({Python(), "-c",
                             "import jwt, sys, json\nc = jwt.decode(sys.argv[1], sys.argv[2], algorithms=['HS256'])\n"
                             "print(json.dumps([c['id'], c['roleIds'], c['exp'] - c['orig_iat'], "
                             "jwt.get_unverified_header(sys.argv[1])]))",
                             t->token, kKey});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j[0], kUser);
  EXPECT_EQ(j[1], "5e36ddf74da8ad2e24fb5f51");
  EXPECT_EQ(j[2], 72 * 3600);
  EXPECT_EQ(j[3], (nlohmann::json{{"alg", "HS256"}, {"typ", "JWT"}}));

  // 72 hours and one second after issue the token has expired.
  middleware::AuthMiddlerware old = middleware::DefaultAuth(kKey);
  // The engine still checks at kNow, so a token issued at kNow - 259201 has exp = kNow - 1, one
  // second past.
  old.Now = [] { return kNow - 72 * 3600 - 1; };
  middleware::InitAuth(old);
  auto stale = middleware::CreateToken(kUser, "");
  ASSERT_TRUE(stale);
  auto body = nlohmann::json::parse(WithToken(kHead + stale->token).body);
  EXPECT_EQ(body["message"], "没有访问权限: Token is expired");
  // CreateToken uses whatever InitAuth set last, so the backdated clock is replaced before another
  // test can issue a token with it.
  middleware::InitAuth(middleware::DefaultAuth(""));
}

TEST_F(EngineTest, CrossOriginAndNoRoute) {
  // A preflight is answered by the cross-origin layer, without a token.
  CurlResult pre = Curl("OPTIONS", base + "/api/v1/t/me",
                        {"-H", "Origin: http://console.example", "-H", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,HEAD,DELETE");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "43200");

  struct Case {
    std::string method, path, origin;
    int status;
    std::string allow_origin;
  } cases[] = {
      {"GET", "/api/v1/status", "http://console.example", 200, "*"},  // cross-origin passes, marked
      {"GET", "/api/v1/status", "", 200, ""},
      {"GET", "/api/v1/status", "https://" + base.substr(7), 200, ""},  // its own host under either scheme
      {"OPTIONS", "/api/v1/status", base, 301, ""},                   // not a preflight: no OPTIONS route
      {"POST", "/api/v1/status", "", 301, ""},                        // a known path, another method
      {"GET", "/api/v1/Status", "", 301, ""},                         // matching is case-sensitive
      {"GET", "/api/v1/status/", "", 301, ""},                        // and there is no trailing-slash redirect
      {"GET", "/api/v1/nowhere", "", 301, ""},
      {"PUT", "/api/v1/t/me", "", 301, ""},                           // group path, unlisted method: no token check
      {"GET", "/api/v1/nowhere", "http://console.example", 301, "*"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    if (!c.origin.empty()) extra = {"-H", "Origin: " + c.origin};
    CurlResult r = Curl(c.method, base + c.path, extra);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.origin;
    // Checked on redirects too: the fallback clears body and file but keeps the headers, so an
    // unmatched cross-origin request is still marked "*".
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allow_origin) << c.method << " " << c.path;
    if (c.status == 301) EXPECT_EQ(r.Header("Location"), "/") << c.method << " " << c.path;
  }
  CurlResult status = Curl("GET", base + "/api/v1/status");
  EXPECT_EQ(status.body, "tarnvale-admin: 0.0.1");
  EXPECT_EQ(status.Header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(EngineTest, EmbeddedConsoleAndUploads) {
  // Once reduced, /upload/../ would be /, which the console answers with 200; expecting 301 shows
  // that the path arrives as written. Byte ranges include both ends, so bytes=2-5 gives the four
  // bytes 2345 and bytes=0-7 the eight of "uploaded".
  struct Case {
    std::string method, path;
    std::vector<std::string> extra;
    int status;
    std::string body;          // "*": not checked
    std::string content_type;  // "*": not checked
  } cases[] = {
      {"GET", "/", {}, 200, "<!doctype html><title>console fixture</title>\n", "text/html; charset=utf-8"},
      {"GET", "/index.html", {}, 200, "*", "text/html; charset=utf-8"},
      {"GET", "/assets/app.js", {"-H", "Accept-Encoding: gzip"}, 200, "export const answer = 42;\n",
       "text/javascript; charset=utf-8"},  // the plain file, though a .gz twin exists
      {"GET", "/assets/app.js.gz", {}, 200, "*", "application/gzip"},  // the twin only by its own name
      {"GET", "/assets/digits.bin", {"-H", "Range: bytes=2-5"}, 206, "2345", "*"},
      {"GET", "/assets/digits.bin", {"-H", "Range: bytes=40-"}, 416, "*", "*"},
      {"POST", "/assets/app.js", {}, 200, "export const answer = 42;\n", "*"},  // the console answers any method
      {"GET", "/assets", {}, 301, "*", "*"},       // a folder without index.html is not served
      {"GET", "/assets/", {}, 301, "*", "*"},
      {"GET", "/upload/a.txt", {}, 200, "uploaded text", "text/plain; charset=utf-8"},
      {"GET", "/upload/a.txt", {"-H", "Range: bytes=0-7"}, 206, "uploaded", "*"},
      {"HEAD", "/upload/a.txt", {}, 200, "*", "text/plain; charset=utf-8"},
      {"POST", "/upload/a.txt", {}, 301, "*", "*"},
      {"GET", "/upload/missing.txt", {}, 301, "*", "*"},
      {"GET", "/upload/sub/", {}, 301, "*", "*"},  // folders are never listed or served
      {"GET", "/upload/sub", {}, 301, "*", "*"},
      {"GET", "/upload/", {}, 301, "*", "*"},
      {"GET", "/upload/../", {}, 301, "*", "*"},   // nothing outside the folder
      {"GET", "/upload/../secret.txt", {}, 301, "*", "*"},
      {"GET", "/upload/%2e%2e/secret.txt", {}, 301, "*", "*"},
  };
  for (const auto& c : cases) {
    CurlResult r = Curl(c.method, base + c.path, c.extra);
    const std::string what = c.method + " " + c.path;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    if (c.body != "*") EXPECT_EQ(r.body, c.body) << what;
    if (c.content_type != "*") EXPECT_EQ(r.Header("Content-Type"), c.content_type) << what;
    // Even a client that accepts gzip gets the plain bytes, unlabelled, and the .gz twin is served
    // as a file like any other.
    EXPECT_EQ(r.Header("Content-Encoding"), "") << what;
    EXPECT_EQ(r.body.find("outside the upload folder"), std::string::npos) << what;
    EXPECT_EQ(r.body.find("never listed"), std::string::npos) << what;
    // The tree has no index.html under assets, so /assets gets the general redirect and not the
    // one to "assets/".
    if (c.status == 301) EXPECT_EQ(r.Header("Location"), "/") << what;
    // 200 and 206 both divide to 2, so partial answers must carry the header as well.
    if (c.path.starts_with("/upload/") && c.status / 100 == 2)
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << what;
  }
}

TEST_F(EngineTest, AFaultingHandlerEndsOnlyItsConnection) {
  // Signed with the library instead of PyJWT, so this test needs no Python. exp equals kNow, the
  // last second at which the token passes.
  const std::string good = tv::jwt::SignHS256(R"({"exp":1700000000,"id":")" + std::string(kUser) + R"("})", kKey);
  CurlResult boom = WithToken(kHead + good, "/api/v1/t/boom");
  EXPECT_NE(boom.exit_code, 0);  // closed without an answer
  EXPECT_EQ(boom.status, 0);
  // A new request to the same server is still answered, so the exception did not stop the I/O
  // thread.
  EXPECT_EQ(Curl("GET", base + "/api/v1/status").body, "tarnvale-admin: 0.0.1");
}

}  // namespace
}  // namespace tadmin::router
