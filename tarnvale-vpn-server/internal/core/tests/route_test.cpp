// The gateway's route table, driven by curl against a loopback listener.
#include <openssl/sha.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "tarnvale-vpn-server/internal/core/https/route.h"
#include "tarnvale-vpn-server/internal/core/tests/gateway_fixture.h"

namespace tvpn::internal::core {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using tv::testkit::Curl;

// Every answer of a routed request outside the upload prefix carries these.
const Names kSecure = {
    "Cache-Control", "Connection", "Content-Length", "Content-Security-Policy", "Content-Type",
    "Cross-Origin-Embedder-Policy", "Cross-Origin-Opener-Policy", "Cross-Origin-Resource-Policy",
    "Date", "Pragma", "Referrer-Policy", "Server", "Strict-Transport-Security", "X-Aggregate-Auth",
    "X-Content-Type-Options", "X-Download-Options", "X-Frame-Options",
    "X-Permitted-Cross-Domain-Policies", "X-Xss-Protection"};

// The lists are compared element by element, so order counts. They are alphabetical, and both
// added names sort before "Cache-Control", so putting them in front keeps the order. The parameter
// is a copy, which leaves kSecure as it is.
Names WithCors(Names names) {
  names.insert(names.begin(), {"Access-Control-Allow-Headers", "Access-Control-Allow-Origin"});
  return names;
}

// Each byte becomes two lower-case digits, with a leading zero where needed (10 gives "0a"), so
// the 20-byte digest is always 40 characters and can be compared as text with the configured hash.
std::string Sha1Hex(const std::string& data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

class RouteTest : public GatewayTest {
 protected:
  void SetUp() override {
    // The gateway is running before the files below exist, so the upload cases pass only if files
    // are looked up when a request comes.
    StartGateway();
    fs::create_directories(tmp / "static" / "icons");
    // The content starts with the byte 0x89, so bytes 1 to 3 are exactly "PNG", which the Range
    // case expects.
    tv::testkit::WriteFile(tmp / "static" / "icons" / "app.png", "\x89PNG\r\n\x1a\nicon-bytes");
    tv::testkit::WriteFile(tmp / "secret.txt", "outside the upload folder");
    // The link's own path is inside the upload folder and only its target is outside. A check of
    // the path text alone would let it through, yet the table expects a 404.
    fs::create_symlink(tmp / "secret.txt", tmp / "static" / "leak.txt");
  }
};

TEST_F(RouteTest, Table) {
  const Names kNotFound = {"Access-Control-Allow-Headers", "Access-Control-Allow-Origin",
                           "Content-Length", "Content-Type", "Date"};
  // A method the path does not take is answered without CORS headers, content type or body, unlike
  // the 404 of an unknown path.
  const Names kBare = {"Content-Length", "Date"};
  const Names kRedirect = {"Content-Length", "Date", "Location"};
  const Names kUpload = {"Accept-Ranges", "Access-Control-Allow-Headers",
                         "Access-Control-Allow-Origin", "Content-Length", "Content-Type", "Date",
                         "Last-Modified", "X-Content-Type-Options"};
  const Names kUploadRange = {"Accept-Ranges", "Access-Control-Allow-Headers",
                              "Access-Control-Allow-Origin", "Content-Length", "Content-Range",
                              "Content-Type", "Date", "Last-Modified", "X-Content-Type-Options"};
  // A miss under the upload prefix differs from the general 404 by X-Content-Type-Options;
  // Accept-Ranges and Last-Modified come only with a file that is served.
  const Names kUploadMissing = {"Access-Control-Allow-Headers", "Access-Control-Allow-Origin",
                                "Content-Length", "Content-Type", "Date", "X-Content-Type-Options"};
  const std::string k404 = "404 page not found\n";
  const std::string kPng = "\x89PNG\r\n\x1a\nicon-bytes";
  struct Case {
    std::string method, path;
    // Further curl arguments, such as a request header.
    std::vector<std::string> extra;
    int status;
    Names names;
    std::string body;  // "*" to skip
  } cases[] = {
      {"GET", "/profile.xml", {}, 200, kSecure, "*"},
      {"GET", "/profile.xml?v=2", {}, 200, kSecure, "*"},
      {"GET", "/api/v1/status", {}, 200, WithCors(kSecure), "tarnvale-vpn: 0.0.1"},
      {"GET", "//profile.xml", {}, 301, kRedirect, ""},
      {"GET", "/api/v1/./status", {}, 301, kRedirect, ""},
      {"PUT", "/profile.xml", {}, 405, kBare, ""},
      {"OPTIONS", "/api/v1/status", {}, 405, kBare, ""},
      {"PUT", "/", {}, 405, kBare, ""},  // GET and POST are routed there
      {"GET", "/nowhere", {}, 404, kNotFound, k404},
      {"GET", "/api/v1/status/", {}, 404, kNotFound, k404},
      {"GET", "/Profile.xml", {}, 404, kNotFound, k404},
      {"OPTIONS", "/nowhere", {}, 200,
       {"Access-Control-Allow-Headers", "Access-Control-Allow-Origin", "Content-Length", "Date"}, ""},
      {"GET", "/upload/icons/app.png", {}, 200, kUpload, kPng},
      {"POST", "/upload/icons/app.png", {}, 200, kUpload, kPng},  // every method reads
      {"GET", "/upload/icons/app.png", {"-H", "Range: bytes=1-3"}, 206, kUploadRange, "PNG"},
      {"GET", "/upload/missing.png", {}, 404, kUploadMissing, k404},
      {"GET", "/upload/leak.txt", {}, 404, kUploadMissing, k404},
      {"GET", "/upload/icons/", {}, 404, kUploadMissing, k404},  // no listing
      {"GET", "/upload/../secret.txt", {}, 301, kRedirect, ""},
      {"GET", "/upload/%2e%2e/secret.txt", {}, 301, kRedirect, ""},
      {"GET", "/upload/..%2fsecret.txt", {}, 301, kRedirect, ""},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.method, base + c.path, c.extra);
    SCOPED_TRACE(c.method + " " + c.path);
    // Stops the test when curl itself failed, since there would be no answer to compare.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.status, c.status);
    // The whole list must be equal, so an additional header fails the case just as a missing one
    // does.
    EXPECT_EQ(r.HeaderNames(), c.names);
    if (c.body != "*") EXPECT_EQ(r.body, c.body);
    // Checked on every row, those that skip the body comparison included: the text of secret.txt
    // may not show up in any answer.
    EXPECT_EQ(r.body.find("outside the upload folder"), std::string::npos);
  }
}

// The path is decoded before it is cleaned: %2e%2e becomes "..", which removes "upload" and leaves
// /secret.txt, a path no longer under the upload prefix. The query is carried over unchanged.
TEST_F(RouteTest, RedirectsNameTheCleanedPath) {
  struct Case {
    std::string path, location;
  } cases[] = {{"//profile.xml", "/profile.xml"},
               {"/api/v1//status?x=1", "/api/v1/status?x=1"},
               {"/upload/%2e%2e/secret.txt", "/secret.txt"}};
  for (const auto& c : cases) EXPECT_EQ(Curl("GET", base + c.path).Header("Location"), c.location) << c.path;
}

TEST_F(RouteTest, ProfileAndSecurityHeaders) {
  auto r = Curl("GET", base + "/profile.xml");
  const auto& s = config::Get();
  EXPECT_EQ(r.body, s.ProfileXML);
  // The hash is taken over the body as received, so it holds only if the profile is sent byte for
  // byte as it was hashed.
  EXPECT_EQ(Sha1Hex(r.body), s.ProfileXMLHash);
  EXPECT_NE(r.body.find("Smith & Sons"), std::string::npos);
  EXPECT_EQ(r.Header("Content-Type"), "text/xml; charset=utf-8");
  // The table checks only which names arrive. Here the values are compared whole, so spacing
  // counts too, as in "no-store,no-cache".
  std::pair<std::string, std::string> values[] = {
      {"Server", "BrevanoOpenSource"},
      {"X-Aggregate-Auth", "1"},
      {"Cache-Control", "no-store,no-cache"},
      {"Pragma", "no-cache"},
      {"Connection", "keep-alive"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Download-Options", "noopen"},
      {"Content-Security-Policy",
       "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; frame-ancestors 'self'; "
       "base-uri 'self'; block-all-mixed-content"},
      {"X-Permitted-Cross-Domain-Policies", "none"},
      {"Referrer-Policy", "same-origin"},
      {"Cross-Origin-Embedder-Policy", "require-corp"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"X-Xss-Protection", "1;mode=block"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
  };
  for (const auto& [name, value] : values) EXPECT_EQ(r.Header(name), value) << name;

  auto status = Curl("GET", base + "/api/v1/status");
  EXPECT_EQ(status.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(status.Header("Access-Control-Allow-Headers"), "*");
  // The status route does not take OPTIONS (405 in the table), and the method middleware names no
  // methods for it. An absent header reads as an empty string here.
  EXPECT_EQ(status.Header("Access-Control-Allow-Methods"), "");
}

// The group's method middleware, on a test route that accepts OPTIONS.
TEST(CorsMethodMiddleware, NamesTheMethodsOfMatchingGroupRoutes) {
  namespace asio = boost::asio;
  tv::http::Router r;
  auto api = r.NewGroup("/api/v1");
  // The middleware is added before the group has any route, so it has to look the routes up per
  // request; a list taken at this point would be empty.
  api.Use(CorsMethodMiddleware(api));
  // The handler does nothing, so whatever header is found afterwards was set by the middleware.
  auto ok = [](tv::http::Context&) -> asio::awaitable<void> { co_return; };
  api.Handle(std::vector<std::string>{"POST", "OPTIONS"}, "/user/login/account", ok);
  api.Handle("GET", "/status", ok);
  // The expected text joins the methods of the matching route with a comma, in the order they were
  // registered. The route that takes GET alone gets no header.
  struct Case {
    std::string method, path, allow;
  } cases[] = {{"POST", "/api/v1/user/login/account", "POST,OPTIONS"},
               {"OPTIONS", "/api/v1/user/login/account", "POST,OPTIONS"},
               {"GET", "/api/v1/status", ""}};
  for (const auto& c : cases) {
    tv::http::Request req;
    req.method = c.method;
    req.path = c.path;
    tv::http::Response res;
    // The context writes through to res, which is read after the run. req, res and ctx are
    // declared outside the coroutine and outlive it.
    tv::http::Context ctx(req, res);
    asio::io_context io;
    // This only queues the coroutine; io.run() executes it on this thread and returns when it is
    // done. Calling get() before run() would wait forever. After it, get() rethrows whatever the
    // coroutine threw.
    auto done = asio::co_spawn(io, r.Serve(ctx), asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), c.allow) << c.method << " " << c.path;
  }
}

// The middleware lives in its group's list and must not keep the group alive.
TEST(CorsMethodMiddleware, EndsWithItsRouter) {
  namespace asio = boost::asio;
  // A probe for lifetime: the second middleware below captures a copy, so the count stays above 1
  // as long as the group's middleware list exists.
  auto held = std::make_shared<int>();
  {
    tv::http::Router r;
    auto api = r.NewGroup("/api/v1");
    api.Use(CorsMethodMiddleware(api));
    api.Use([held](tv::http::Context&) -> asio::awaitable<void> { co_return; });
    api.Handle("GET", "/status", [](tv::http::Context&) -> asio::awaitable<void> { co_return; });
  }
  // If the method middleware owned its group, group and list would hold each other in a cycle, and
  // the captured copy would survive the scope's end. A count of 1 means only this test's own
  // pointer is left.
  EXPECT_EQ(held.use_count(), 1) << "the group's middleware outlived the router";
}

}  // namespace
}  // namespace tvpn::internal::core
