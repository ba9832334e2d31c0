/*
 * Adds the cross-origin headers and answers preflights itself, so that they go no further;
 * requests without an Origin or from the same origin pass unchanged.
 */
#include "tarnvale-vpn-server/internal/middleware/cors.h"

#include <string>

namespace tvpn::internal::middleware {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

constexpr const char* kAllowMethods = "GET,POST,PUT,HEAD,DELETE";
constexpr const char* kMaxAgeSeconds = "43200";

// The internal API is plain HTTP, so the request's own origin is http://<Host>.
bool SameOrigin(const tv::http::Request& req, std::string_view origin) {
  const std::string own = std::string(req.tls ? "https://" : "http://") + std::string(req.headers.Get("Host"));
  return origin == own;
}

}  // namespace

tv::http::Handler Cors() {
  return [](Context& c) -> asio::awaitable<void> {
    const std::string_view origin = c.req.headers.Get("Origin");
    if (origin.empty() || SameOrigin(c.req, origin)) co_return;
    c.res.headers.Set("Access-Control-Allow-Origin", "*");
    if (c.req.method != "OPTIONS") co_return;
    c.res.headers.Set("Access-Control-Allow-Methods", kAllowMethods);
    c.res.headers.Set("Access-Control-Allow-Headers", "*");
    c.res.headers.Set("Access-Control-Max-Age", kMaxAgeSeconds);
    c.res.status = 204;
    c.res.body.clear();
    c.Abort();
  };
}

}  // namespace tvpn::internal::middleware
