/*
 * Obtains an access token by POSTing a form to the token endpoint, at most twice per call.
 * FetchClientCredentialsToken builds the form and sends it through Post with a Basic header; if
 * the request or ParseToken fails, it adds the credentials to the form and sends it again without
 * the header. Post opens a new connection each time, plain or TLS by the URL's scheme, and
 * Exchange writes the request and reads the reply. HTTP error statuses pass through both as
 * ordinary replies, and ParseToken is what turns them into errors.
 */
#include "tarnvale-admin-api/common/zel/pkg/auth/client_credentials.h"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>

#include "lib/text/percent.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/codec.h"

namespace tadmin::common::zel::pkg::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace errors = util::errors;

namespace {

// One deadline for connect, TLS handshake, write and read together, set once per POST and not
// renewed between the steps. Name resolution comes before it and is not covered.
constexpr auto kTimeout = std::chrono::seconds(30);

// A reply without access_token leaves the string empty, which ParseToken reports as an error.
struct TokenReply {
  std::string AccessToken;
  std::string TokenType;
  static constexpr std::string_view kJsonName = "tokenJSON";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("access_token", s.AccessToken);
    v("token_type", s.TokenType);
  }
};

// Form rules write a blank as "+", so "my id" becomes "my+id" and "s&cret" becomes "s%26cret".
std::string QueryEscape(std::string_view s) { return tv::text::PercentEncode(s, tv::text::PercentSet::kForm); }

// Form fields in ascending key order, as a form encoder writes them.
std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& form) {
  std::string out;
  for (const auto& [k, vs] : form) {
    // A key with values 1 and 2 gives "k=1&k=2". An empty value still gives "k=", while a key with
    // an empty list gives nothing.
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

struct HttpReply {
  unsigned status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
};

template <class Stream>
asio::awaitable<errors::Result<HttpReply>> Exchange(Stream& s, http::request<http::string_body>& req) {
  auto [wec, wn] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return errors::Fail(wec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 1 << 20 is 1048576 bytes; a longer body fails the read and comes back as an error.
  parser.body_limit(1 << 20);
  auto [rec, rn] = co_await http::async_read(s, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return errors::Fail(rec.message());
  auto& res = parser.get();
  HttpReply r;
  r.status = res.result_int();
  r.reason = std::string(res.reason());
  r.content_type = std::string(res[http::field::content_type]);
  r.body = res.body();
  co_return r;
}

// The view points into the caller's URL text, which must stay alive until this coroutine ends.
asio::awaitable<errors::Result<HttpReply>> Post(const boost::urls::url_view& u, std::string body,
                                                const std::optional<std::string>& basic) {
  auto ex = co_await asio::this_coro::executor;
  bool tls = u.scheme_id() == boost::urls::scheme::https;
  if (!tls && u.scheme_id() != boost::urls::scheme::http) co_return errors::Fail("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  // For an IPv6 literal this drops the brackets, as the resolver needs: "[::1]" becomes "::1". The
  // Host header below keeps them, with the port.
  std::string host = u.host_address();
  std::string port = u.has_port() ? std::string(u.port()) : (tls ? "443" : "80");
  std::string target = u.encoded_target().empty() ? "/" : std::string(u.encoded_target());
  // A URL with a query but no path has a target such as "?x=1", which must become "/?x=1" to be a
  // valid request line.
  if (target.front() != '/') target = "/" + target;

  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, u.encoded_host_and_port());
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.set(http::field::user_agent, "tarnvale-admin-api");
  if (basic) req.set(http::field::authorization, "Basic " + *basic);
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();

  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return errors::Fail(rerr.message());

  if (!tls) {
    beast::tcp_stream s(ex);
    s.expires_after(kTimeout);
    auto [cec, ep] = co_await s.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return errors::Fail(cec.message());
    co_return co_await Exchange(s, req);
  }

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> s(ex, ctx);
  // The server name must be in place before the handshake, because a host serving several names
  // picks its certificate by it.
  if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) co_return errors::Fail("TLS: cannot set server name");
  // verify_peer alone checks the certificate chain; this callback also requires the certificate to
  // match the host.
  s.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(s).expires_after(kTimeout);
  auto [cec, ep] = co_await beast::get_lowest_layer(s).async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return errors::Fail(cec.message());
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return errors::Fail(hec.message());
  co_return co_await Exchange(s, req);
}

errors::Result<std::string> ParseToken(const HttpReply& r) {
  if (r.status < 200 || r.status > 299) {
    return errors::Fail("oauth2: cannot fetch token: " + std::to_string(r.status) + " " + r.reason +
                        "\nResponse: " + r.body);
  }
  std::string token;
  // Cuts parameters off, so "application/json; charset=utf-8" compares as "application/json".
  // Without a semicolon find gives npos and the whole value stays.
  std::string ct = r.content_type.substr(0, r.content_type.find(';'));
  if (ct == "application/x-www-form-urlencoded" || ct == "text/plain") {
    // A body that does not parse as a query leaves the token empty and ends in the missing
    // access_token error below. When the key is repeated, the last one counts.
    auto params = boost::urls::parse_query(r.body);
    if (params) {
      for (auto p : *params) {
        if (p.key == "access_token") token = p.value;
      }
    }
  } else {
    // JSON is the default, also for a reply with no content type.
    TokenReply reply;
    if (auto d = util::jsonx::Unmarshal(r.body, reply); !d) return errors::Fail("oauth2: cannot parse json: " + d.error().What());
    token = reply.AccessToken;
  }
  if (token.empty()) return errors::Fail("oauth2: server response missing access_token");
  return token;
}

}  // namespace

// The settings are held by reference and the parsed URL points into TokenURL, so the caller must
// keep them alive until the result arrives.
asio::awaitable<errors::Result<std::string>> FetchClientCredentialsToken(const ClientCredentialsConfig& cfg) {
  auto u = boost::urls::parse_uri(cfg.TokenURL);
  if (!u) co_return errors::Fail("parse \"" + cfg.TokenURL + "\": " + u.error().message());

  std::map<std::string, std::vector<std::string>> form = cfg.EndpointParams;
  // Assigned after the extra parameters are copied, so it replaces any grant_type among them;
  // scope does the same when the list is not empty.
  form["grant_type"] = {"client_credentials"};
  if (!cfg.Scopes.empty()) {
    std::string joined;
    for (const auto& s : cfg.Scopes) joined += (joined.empty() ? "" : " ") + s;
    form["scope"] = {joined};
  }

  // Both parts are escaped before joining, so a colon inside the id cannot be mistaken for the
  // separator.
  std::string creds = QueryEscape(cfg.ClientID) + ":" + QueryEscape(cfg.ClientSecret);
  // Base64 takes 4 characters for every 3 bytes begun: 14 bytes need 20. The resize then cuts the
  // string to the length actually written.
  std::string basic(beast::detail::base64::encoded_size(creds.size()), '\0');
  basic.resize(beast::detail::base64::encode(basic.data(), creds.data(), creds.size()));

  auto first = co_await Post(*u, EncodeForm(form), basic);
  if (first) {
    auto token = ParseToken(*first);
    if (token) co_return token;
  }
  // Some endpoints take the client's credentials only in the body.
  form["client_id"] = {cfg.ClientID};
  if (!cfg.ClientSecret.empty()) form["client_secret"] = {cfg.ClientSecret};
  // The first failure, even a failed connect, is dropped; the caller sees only the outcome of this
  // second request.
  auto second = co_await Post(*u, EncodeForm(form), std::nullopt);
  if (!second) co_return std::unexpected(second.error());
  co_return ParseToken(*second);
}

}  // namespace tadmin::common::zel::pkg::auth
