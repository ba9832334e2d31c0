/*
 * Builds a handler that compares Origin with the request's Host, and adds the cross-origin headers
 * when they differ. Only a preflight is answered here; other requests return without Abort.
 */
#include "lib/http/cors.h"

#include <string>

namespace tv::http {
namespace {

namespace asio = boost::asio;

constexpr const char* kAllowMethods = "GET,POST,PUT,HEAD,DELETE";
constexpr const char* kMaxAgeSeconds = "43200";

bool SameOrigin(const Request& req, std::string_view origin, OwnOrigin own) {
  const std::string host(req.headers.Get("Host"));
  // Both sides are compared as exact text, so a port in Origin must also stand in Host.
  if (own == OwnOrigin::kEitherScheme) return origin == "http://" + host || origin == "https://" + host;
  return origin == std::string(req.tls ? "https://" : "http://") + host;
}

}  // namespace

Handler Cors(OwnOrigin own) {
  return [own](Context& c) -> asio::awaitable<void> {
    const std::string_view origin = c.req.headers.Get("Origin");
    if (origin.empty() || SameOrigin(c.req, origin, own)) co_return;
    c.res.headers.Set("Access-Control-Allow-Origin", "*");
    if (c.req.method != "OPTIONS") co_return;
    c.res.headers.Set("Access-Control-Allow-Methods", kAllowMethods);
    c.res.headers.Set("Access-Control-Allow-Headers", "*");
    c.res.headers.Set("Access-Control-Max-Age", kMaxAgeSeconds);
    c.res.status = 204;
    c.res.body.clear();
    // Without this, later handlers could run and change the finished 204.
    c.Abort();
  };
}

}  // namespace tv::http
