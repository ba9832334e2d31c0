/*
 * Lets a request on to the next handlers only when its Authorization header carries the configured
 * user and password, or when both of these are empty. The handler holds its own copies of the
 * settings, so it can outlive the HTTPAuthMiddleware and does not see a delay set after it was
 * made. A missing or malformed header takes the same path as wrong credentials: the delay, if
 * there is one, then the 401.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/net/http_auth_middleware.h"

#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/digest/digest.h"
#include "lib/text/ascii_case.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/constant_time.h"

namespace tadmin::common::zel::pkg::util::net {

namespace {

namespace asio = boost::asio;

// User and password of a "Basic" Authorization header.
std::optional<std::pair<std::string, std::string>> BasicAuth(std::string_view header) {
  constexpr std::string_view kPrefix = "Basic ";
  if (!tv::text::StartsWithIgnoreCase(header, kPrefix)) return std::nullopt;
  auto decoded = tv::digest::Base64Decode(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may hold colons itself: "user:a:b" gives "user" and
  // "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

}  // namespace

tv::http::Handler HTTPAuthMiddleware::Middleware() const {
  return [user = user_, passwd = passwd_, delay = auth_fail_delay_](tv::http::Context& c) -> asio::awaitable<void> {
    // One empty setting is not enough to pass here; the pair is then compared as usual, with the
    // empty part matching only an empty one.
    if (user.empty() && passwd.empty()) {
      co_await c.Next();
      co_return;
    }
    auto creds = BasicAuth(c.req.headers.Get("Authorization"));
    // Both compared in full, so the time taken tells nothing about either.
    bool user_ok = creds && util::ConstantTimeEqString(creds->first, user);
    bool pass_ok = creds && util::ConstantTimeEqString(creds->second, passwd);
    if (user_ok && pass_ok) {
      co_await c.Next();
      co_return;
    }
    if (delay.count() > 0) {
      // The wait suspends this coroutine only, so the thread stays free for other requests.
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    c.res.status = 401;
    c.res.headers.Set("WWW-Authenticate", "Basic realm=\"Restricted\"");
    c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    c.res.headers.Set("X-Content-Type-Options", "nosniff");
    c.res.body = "Unauthorized\n";
    c.Abort();
  };
}

}  // namespace tadmin::common::zel::pkg::util::net
