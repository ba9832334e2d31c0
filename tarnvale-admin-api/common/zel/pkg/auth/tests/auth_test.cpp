/*
 * Checks the choice of setter, the keys of the token method and the OIDC grant, the last against a
 * small HTTP server on loopback. RunCoro drives each coroutine to its end on the test's own
 * io_context, on which the server runs too, so no threads are needed. The server's pending accept
 * keeps that context busy, so a test using it must call Stop inside the coroutine it runs, or
 * RunCoro would not return.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

#include "tarnvale-admin-api/common/zel/pkg/auth/oidc.h"
#include "tarnvale-admin-api/common/zel/pkg/auth/setter.h"
#include "tarnvale-admin-api/common/zel/pkg/auth/token.h"

namespace auth = tadmin::common::zel::pkg::auth;
namespace msg = tadmin::common::zel::pkg::msg;
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Runs the coroutine and everything else queued on the context, returning when no work is left.
// The coroutine must finish with a value, since the result is dereferenced unchecked.
template <class T>
T RunCoro(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  // A finished run leaves the context stopped; without the restart, a second call on the same
  // context would return at once with no result.
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(NewAuthSetter, ByMethod) {
  auth::AuthClientSettings token;
  // The method is left at its default, "token".
  EXPECT_TRUE(std::dynamic_pointer_cast<auth::TokenAuthSetterVerifier>(*auth::NewAuthSetter(token)));

  auth::AuthClientSettings oidc;
  oidc.Method = "oidc";
  oidc.OIDC = {"id", "secret", "aud", "", "https://idp.example/token", {{"resource", "r"}}};
  auto s = auth::NewAuthSetter(oidc);
  ASSERT_TRUE(s);
  auto p = std::dynamic_pointer_cast<auth::OidcAuthProvider>(*s);
  ASSERT_TRUE(p);
  const auto& g = p->TokenGenerator();
  EXPECT_EQ(g.Scopes, std::vector<std::string>{""}) << "the configured scope is the one scope, also when empty";
  // The extra parameter and the audience end up side by side in one map, each as a list of one
  // value.
  EXPECT_EQ(g.EndpointParams, (std::map<std::string, std::vector<std::string>>{{"audience", {"aud"}}, {"resource", {"r"}}}));
  oidc.OIDC.Audience.clear();
  p = std::dynamic_pointer_cast<auth::OidcAuthProvider>(*auth::NewAuthSetter(oidc));
  EXPECT_FALSE(p->TokenGenerator().EndpointParams.contains("audience"));

  auth::AuthClientSettings other;
  // The capital letter is the point: methods are compared exactly.
  other.Method = "Token";
  auto bad = auth::NewAuthSetter(other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "wrong method: 'Token'");
}

TEST(TokenAuth, CredentialsAndScopes) {
  asio::io_context io;
  // A fixed time makes the timestamps and digests below predictable.
  auto clock = [] { return std::int64_t{123}; };
  struct Case {
    std::vector<std::string> scopes;
    const char* ping;
    const char* work;
  };
  // GetAuthKey("abc", 123), computed with openssl dgst -md5.
  Case cases[] = {
      {{}, "{}", R"({"run_id":"r"})"},
      {{"heartbeats", "newworkconns"}, "{}", R"({"run_id":"r"})"},
      {{"HeartBeats"}, R"({"privilege_key":"e99a18c428cb38d5f260853678922e03","timestamp":123})", R"({"run_id":"r"})"},
      {{"NewWorkConns"}, "{}", R"({"run_id":"r","privilege_key":"e99a18c428cb38d5f260853678922e03","timestamp":123})"},
  };
  // The rows show that each message depends on its own scope and that lower-case names match
  // nothing. Fields that were not filled are absent from the JSON, so "{}" proves the ping
  // untouched.
  for (const auto& c : cases) {
    auth::TokenAuthSetterVerifier s(c.scopes, "abc", clock);
    msg::Ping ping;
    ASSERT_TRUE(RunCoro(io, s.SetPing(ping)));
    EXPECT_EQ(msg::jsonx::Marshal(ping), c.ping);
    msg::NewWorkConn work{.RunID = "r"};
    ASSERT_TRUE(RunCoro(io, s.SetNewWorkConn(work)));
    EXPECT_EQ(msg::jsonx::Marshal(work), c.work);
  }

  // The login's own timestamp is used; with the empty token the key is the
  // digest of the decimal timestamp alone.
  auth::TokenAuthSetterVerifier empty({}, "", clock);
  // Differs from the clock's 123 on purpose, so a key made from the clock would not match.
  msg::Login login{.Timestamp = 1700000000};
  ASSERT_TRUE(RunCoro(io, empty.SetLogin(login)));
  EXPECT_EQ(login.PrivilegeKey, "24920decf83f6960b80f737a28eeafc1");
}

// A token endpoint on loopback: the identity provider is outside the system.
class TokenEndpoint {
 public:
  using Handler = std::function<http::response<http::string_body>(const http::request<http::string_body>&)>;
  // Port 0 lets the system choose a free port, which Url then reads back from the acceptor.
  TokenEndpoint(asio::io_context& io, Handler h) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), h_(std::move(h)) {
    // This only queues the accept loop, which starts when the context runs. The loop uses this
    // object, so the endpoint must stay in place until it has ended.
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/oauth/token"; }
  std::vector<http::request<http::string_body>> requests;
  // Closing the acceptor completes the pending accept with an error, which ends Serve and lets the
  // context run out of work.
  void Stop() { acceptor_.close(); }

 private:
  asio::awaitable<void> Serve() {
    // Serves one request per connection; the socket closes as it leaves scope at the end of the
    // round.
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      auto [rec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      // A connection whose request cannot be read is dropped and not recorded.
      if (rec) continue;
      // Recorded before the handler answers, so the count includes requests that get refused.
      requests.push_back(req);
      auto res = h_(req);
      res.prepare_payload();
      co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::ip::tcp::acceptor acceptor_;
  Handler h_;
};

http::response<http::string_body> Reply(http::status st, std::string type, std::string body) {
  http::response<http::string_body> r{st, 11};
  r.set(http::field::content_type, type);
  r.body() = std::move(body);
  return r;
}

// Builds the header value from text already escaped, so a test spells out the exact credentials it
// expects.
std::string Basic(std::string_view s) {
  std::string out(boost::beast::detail::base64::encoded_size(s.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), s.data(), s.size()));
  return "Basic " + out;
}

TEST(OidcAuth, GrantThroughTheTokenEndpoint) {
  struct Case {
    const char* fault;
    TokenEndpoint::Handler endpoint;
    // 1 when the header attempt succeeds, 2 when the grant is repeated with the credentials in the
    // body.
    std::size_t requests;
    const char* key;    // the login's privilege key
    const char* error;  // nullptr: no error
  };
  auto accepts_header = [](const http::request<http::string_body>& req) {
    // Expects "my id" and "s&cret" in their form-escaped spelling, joined by a colon.
    if (req[http::field::authorization] != Basic("my+id:s%26cret")) return Reply(http::status::unauthorized, "text/plain", "who");
    return Reply(http::status::ok, "application/json", R"({"access_token":"tok-1","token_type":"bearer","expires_in":60})");
  };
  auto body_only = [](const http::request<http::string_body>& req) {
    // The first request has no client_id in its body and gets 401, which brings on the second. The
    // answer is form-encoded, so the other branch of ParseToken is used as well.
    if (req.body().find("client_id=my+id") == std::string::npos) return Reply(http::status::unauthorized, "text/plain", "who");
    return Reply(http::status::ok, "application/x-www-form-urlencoded", "access_token=tok-2&token_type=bearer");
  };
  auto refuses = [](const http::request<http::string_body>&) {
    // The body is not valid JSON, yet the expected error quotes it, because the status is judged
    // before any parsing.
    return Reply(http::status::unauthorized, "application/json", "nope");
  };
  auto empty_token = [](const http::request<http::string_body>&) {
    // A 200 without a token is also a failure of the first request, so this case too takes two
    // requests.
    return Reply(http::status::ok, "application/json", R"({"token_type":"bearer"})");
  };
  Case cases[] = {
      {"credentials in the authorization header", accepts_header, 1, "tok-1", nullptr},
      {"endpoint that wants the credentials in the body", body_only, 2, "tok-2", nullptr},
      {"refused grant", refuses, 2, "",
       "couldn't generate OIDC token for login: oauth2: cannot fetch token: 401 Unauthorized\nResponse: nope"},
      {"answer without a token", empty_token, 2, "",
       "couldn't generate OIDC token for login: oauth2: server response missing access_token"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    TokenEndpoint ep(io, c.endpoint);
    auth::AuthClientSettings cfg;
    cfg.Method = "oidc";
    cfg.OIDC = {"my id", "s&cret", "aud", "", ep.Url(), {{"resource", "r 1"}}};
    auto setter = *auth::NewAuthSetter(cfg);
    msg::Login login;
    auto r = RunCoro(io, [&]() -> asio::awaitable<auth::Result<void>> {
      auto res = co_await setter->SetLogin(login);
      // Called before the coroutine ends and whatever the result, so the failing cases finish too.
      ep.Stop();
      co_return res;
    }());
    // In the failing cases the key must still be empty: an error leaves the login unfilled.
    EXPECT_EQ(login.PrivilegeKey, c.key) << c.fault;
    if (c.error) {
      ASSERT_FALSE(r) << c.fault;
      EXPECT_EQ(r.error().What(), c.error) << c.fault;
    } else {
      EXPECT_TRUE(r) << c.fault << ": " << r.error().What();
    }
    // Fatal on a mismatch, since front on an empty list would be undefined.
    ASSERT_EQ(ep.requests.size(), c.requests) << c.fault;
    const auto& first = ep.requests.front();
    EXPECT_EQ(first.method(), http::verb::post);
    EXPECT_EQ(first.target(), "/oauth/token");
    EXPECT_EQ(first[http::field::content_type], "application/x-www-form-urlencoded");
    // Keys come in ascending order, "r 1" is written "r+1", and the empty scope is still sent. The
    // client's id and secret are absent, as they travel in the header.
    EXPECT_EQ(first.body(), "audience=aud&grant_type=client_credentials&resource=r+1&scope=") << c.fault;
  }
}

TEST(OidcAuth, PingAndWorkConnOnlyWithTheirScopes) {
  asio::io_context io;
  int calls = 0;
  TokenEndpoint ep(io, [&](const http::request<http::string_body>&) {
    ++calls;
    return Reply(http::status::ok, "application/json", R"({"access_token":"t"})");
  });
  auth::OidcAuthProvider none({}, {"id", "s", ep.Url(), {""}, {}});
  auth::OidcAuthProvider both({"HeartBeats", "NewWorkConns"}, {"id", "s", ep.Url(), {""}, {}});
  msg::Ping ping;
  msg::NewWorkConn work;
  // Starts at -1 so that the later comparison with 0 fails if the coroutine never reached the
  // assignment.
  int calls_without_scopes = -1;
  // All four calls share one coroutine because the endpoint must stay open between them and be
  // stopped only after the last.
  ASSERT_TRUE(RunCoro(io, [&]() -> asio::awaitable<auth::Result<void>> {
    co_await none.SetPing(ping);
    co_await none.SetNewWorkConn(work);
    // Taken before the provider with scopes runs, so requests from the two providers can be told
    // apart.
    calls_without_scopes = calls;
    EXPECT_EQ(msg::jsonx::Marshal(ping), "{}");
    co_await both.SetPing(ping);
    auto r = co_await both.SetNewWorkConn(work);
    ep.Stop();
    co_return r;
  }()));
  EXPECT_EQ(calls_without_scopes, 0);
  // One request for the ping and one for the work connection: the token is not reused between
  // messages.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(msg::jsonx::Marshal(ping), R"({"privilege_key":"t"})") << "no timestamp with oidc";
  EXPECT_EQ(work.PrivilegeKey, "t");
}

}  // namespace
