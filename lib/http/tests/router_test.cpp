// Route resolution, redirects and middleware chains, without a network.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lib/http/clean_path.h"
#include "lib/http/router.h"

namespace tv::http {
namespace {

namespace asio = boost::asio;

Response Serve(const Router& router, std::string method, std::string path, std::string query = "",
               std::vector<std::string>* trace = nullptr) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.query = std::move(query);
  Response res;
  Context ctx(req, res);
  if (trace) ctx.SetValue("trace", trace);
  asio::io_context io;
  auto done = asio::co_spawn(io, router.Serve(ctx), asio::use_future);
  io.run();
  done.get();
  return res;
}

Handler Answer(std::string label) {
  return [label](Context& c) -> asio::awaitable<void> {
    c.res.body = label;
    co_return;
  };
}

Handler Trace(std::string label, bool abort = false) {
  return [label, abort](Context& c) -> asio::awaitable<void> {
    auto* trace = std::any_cast<std::vector<std::string>*>(*c.Value("trace"));
    trace->push_back(label + ">");
    if (abort) {
      c.Abort();
      co_return;
    }
    co_await c.Next();
    trace->push_back("<" + label);
  };
}

TEST(Router, ResolvesInRegistrationOrder) {
  Router r;
  r.Handle("GET", "/a", Answer("get a"));
  r.Handle(std::vector<std::string>{"POST", "OPTIONS"}, "/a", Answer("post a"));
  r.HandlePrefix({}, "/files/", Answer("files"));
  r.Handle("GET", "/files/special", Answer("never: the prefix route came first"));
  auto g = r.NewGroup("/api/v1");
  g.Handle("GET", "/status", Answer("status"));
  g.Handle("GET", "/image/:id", [](Context& c) -> asio::awaitable<void> {
    c.res.body = "image " + std::string(c.Param("id"));
    co_return;
  });

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/a", 200, "get a"},
      {"POST", "/a", 200, "post a"},           // second route of the same path
      {"OPTIONS", "/a", 200, "post a"},
      {"PUT", "/a", 405, ""},                  // path known, method not
      {"GET", "/a/", 404, "404 page not found\n"},  // no trailing-slash tolerance
      {"GET", "/A", 404, "404 page not found\n"},   // case-sensitive
      {"DELETE", "/files/x/y.png", 200, "files"},   // prefix route, any method
      {"GET", "/files/special", 200, "files"},
      {"GET", "/files", 404, "404 page not found\n"},
      {"GET", "/api/v1/status", 200, "status"},
      {"OPTIONS", "/api/v1/status", 405, ""},
      {"GET", "/status", 404, "404 page not found\n"},
      {"GET", "/api/v1/image/42", 200, "image 42"},   // a ":name" segment takes one segment
      {"GET", "/api/v1/image/", 404, "404 page not found\n"},  // but not an empty one
      {"GET", "/api/v1/image/4/2", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Response res = Serve(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, RedirectsUncleanPathsKeepingTheQuery) {
  Router r;
  r.Handle("GET", "/profile.xml", Answer("profile"));
  struct Case {
    std::string path, query, location;
  } cases[] = {
      {"//profile.xml", "", "/profile.xml"},
      {"/./profile.xml", "a=1&b=2", "/profile.xml?a=1&b=2"},
      {"/x/../profile.xml", "", "/profile.xml"},
      {"/../../etc/passwd", "", "/etc/passwd"},
      {"/upload//a b/", "", "/upload/a%20b/"},  // trailing slash kept, path re-escaped
  };
  for (const auto& c : cases) {
    Response res = Serve(r, "GET", c.path, c.query);
    EXPECT_EQ(res.status, 301) << c.path;
    EXPECT_EQ(res.headers.Get("Location"), c.location) << c.path;
    EXPECT_EQ(res.body, "") << c.path;
  }
  EXPECT_EQ(Serve(r, "GET", "/profile.xml").status, 200);
}

TEST(Router, CleanPathMatchesTheUsualRules) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "/"}, {"/", "/"}, {"//", "/"}, {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
               {"/a/b/..", "/a"}, {"/..", "/"}, {"a/b", "/a/b"}, {"/a/...", "/a/..."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Router, MiddlewareRunsOutsideInAndAbortStopsTheChain) {
  Router r;
  std::vector<std::string> trace;
  r.UseForAll(Trace("all"));
  r.Use(Trace("routes"));
  auto api = r.NewGroup("/api");
  api.Use(Trace("api"));
  api.Handle("GET", "/x", [](Context& c) -> asio::awaitable<void> {
    std::any_cast<std::vector<std::string>*>(*c.Value("trace"))->push_back("handler");
    co_return;
  });
  auto locked = api.Sub("/locked");
  locked.Use(Trace("guard", /*abort=*/true));
  locked.Handle("GET", "/y", Answer("must not run"));

  Serve(r, "GET", "/api/x", "", &trace);
  EXPECT_EQ(trace, (std::vector<std::string>{"all>", "routes>", "api>", "handler", "<api",
                                             "<routes", "<all"}));

  trace.clear();
  Response res = Serve(r, "GET", "/api/locked/y", "", &trace);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(trace, (std::vector<std::string>{"all>", "routes>", "api>", "guard>", "<api",
                                             "<routes", "<all"}));

  // Unmatched requests see only the all-request middleware.
  trace.clear();
  EXPECT_EQ(Serve(r, "GET", "/nowhere", "", &trace).status, 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"all>", "<all"}));
}

TEST(Router, GroupListsTheMethodsOfItsMatchingRoutes) {
  Router r;
  r.Handle("GET", "/api/v1/user", Answer("outside the group"));
  auto g = r.NewGroup("/api/v1");
  g.Handle(std::vector<std::string>{"POST", "OPTIONS"}, "/user", Answer("a"));
  g.Handle(std::vector<std::string>{"GET", "OPTIONS"}, "/user", Answer("b"));
  g.Handle("GET", "/status", Answer("c"));
  EXPECT_EQ(g.MethodsFor("/api/v1/user"), (std::vector<std::string>{"POST", "OPTIONS", "GET"}));
  EXPECT_EQ(g.MethodsFor("/api/v1/status"), (std::vector<std::string>{"GET"}));
  EXPECT_TRUE(g.MethodsFor("/api/v1/none").empty());
  // The weak form answers the same while the group lives, nothing after.
  auto weak = g.WeakMethodsFor();
  EXPECT_EQ(weak("/api/v1/user"), g.MethodsFor("/api/v1/user"));
  auto orphan = r.NewGroup("/api/v2").WeakMethodsFor();  // no route holds this group
  EXPECT_TRUE(orphan("/api/v2/user").empty());
}

TEST(Router, ReplacedNotFoundAndMethodAnswers) {
  Router r;
  r.Handle("GET", "/only-get", Answer("x"));
  auto to_root = [](Context& c) -> asio::awaitable<void> {
    c.res.status = 301;
    c.res.headers.Set("Location", "/");
    co_return;
  };
  r.NotFound(to_root);
  r.MethodNotAllowed(to_root);
  EXPECT_EQ(Serve(r, "POST", "/only-get").status, 301);
  EXPECT_EQ(Serve(r, "GET", "/missing").headers.Get("Location"), "/");
}

TEST(Headers, SetIgnoresCaseButKeepsTheNameAndWireOrderIsByBytes) {
  Headers h;
  h.Set("server", "a");
  h.Set("Server", "b");  // replaces, whatever the case
  h.Add("X-CSTP-DNS", "1.1.1.1");
  h.Add("X-CSTP-DNS", "8.8.8.8");
  h.Set("X-Xss-Protection", "1;mode=block");
  h.Set("X-Permitted-Cross-Domain-Policies", "none");
  h.Set("x-lower", "l");
  h.Set("X-CSTP-Base-MTU", "1400");
  std::vector<std::string> wire;
  for (const Field* f : h.WireOrder()) wire.push_back(f->name + "=" + f->value);
  EXPECT_EQ(wire, (std::vector<std::string>{
                      "Server=b", "X-CSTP-Base-MTU=1400", "X-CSTP-DNS=1.1.1.1",
                      "X-CSTP-DNS=8.8.8.8", "X-Permitted-Cross-Domain-Policies=none",
                      "X-Xss-Protection=1;mode=block", "x-lower=l"}));
  EXPECT_EQ(h.Get("SERVER"), "b");
  h.Del("x-cstp-dns");
  EXPECT_FALSE(h.Has("X-CSTP-DNS"));
}

}  // namespace
}  // namespace tv::http
