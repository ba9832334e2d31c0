/*
 * Binds request methods and paths to coroutine handlers, some defined here and others in the
 * login, tunnel and own client code. SecureHeaderMiddleware is set on the whole router,
 * CorsMethodMiddleware on the /api/v1 group alone; both, like the handlers, work on the response
 * in the shared Context. The static prefix from the settings serves as a route and also tells
 * StaticFiles how much of the path to cut, so the two uses must agree.
 */
#include "tarnvale-vpn-server/internal/core/https/route.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/http/file_server.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/login/link_auth.h"
#include "tarnvale-vpn-server/internal/core/own_client/own_client_api.h"
#include "tarnvale-vpn-server/internal/core/tunnel/link_tunnel.h"
#include "tarnvale-vpn-server/pkg/utils/secure_header.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
using tv::http::Context;
using Methods = std::vector<std::string>;

void SetCorsAny(Context& c) {
  c.res.headers.Set("Access-Control-Allow-Origin", "*");
  c.res.headers.Set("Access-Control-Allow-Headers", "*");
}

asio::awaitable<void> Profile(Context& c) {
  c.res.body = config::Get().ProfileXML;
  // Nothing is awaited here; this statement is what makes the function a coroutine that returns a
  // valid awaitable.
  co_return;
}

asio::awaitable<void> StaticFiles(Context& c) {
  const auto& s = config::Get();
  SetCorsAny(c);
  std::string_view rel(c.req.path);
  // remove_prefix past the end is undefined, so the cut is limited to the length of the path.
  rel.remove_prefix(std::min(rel.size(), s.StaticFileURLPrefix.size()));
  tv::http::ServeFile(s.StaticFilePath, rel, c.req, c.res);
  // Uploads are files of users: a browser must not guess them into a page.
  c.res.headers.Set("X-Content-Type-Options", "nosniff");
  co_return;
}

asio::awaitable<void> Status(Context& c) {
  SetCorsAny(c);
  c.res.body = fmt::format("{}: {}", config::AppName, config::AppVersion);
  co_return;
}

}  // namespace

asio::awaitable<void> notFound(Context& c) {
  // Set before the method is looked at, so that the preflight answer and the 404 both carry them.
  SetCorsAny(c);
  if (c.req.method == "OPTIONS") {
    c.res.status = 200;
    c.res.body.clear();
    co_return;
  }
  c.res.status = 404;
  c.res.body = "404 page not found\n";
}

tv::http::Handler SecureHeaderMiddleware() {
  return [](Context& c) -> asio::awaitable<void> {
    if (!c.req.path.starts_with(config::Get().StaticFileURLPrefix))
      pkg::utils::SetSecureHeader(c.res.headers);
    co_return;
  };
}

tv::http::Handler CorsMethodMiddleware(tv::http::Group group) {
  // Held weakly: this middleware lives in the group's own list.
  return [methods_for = group.WeakMethodsFor()](Context& c) -> asio::awaitable<void> {
    // methods_for lives in the closure and not in the coroutine frame, so the stored handler must
    // outlive a running call.
    auto methods = methods_for(c.req.path);
    if (std::find(methods.begin(), methods.end(), "OPTIONS") != methods.end())
      c.res.headers.Set("Access-Control-Allow-Methods", fmt::format("{}", fmt::join(methods, ",")));
    co_return;
  };
}

std::shared_ptr<tv::http::Router> initRoute() {
  const auto& s = config::Get();
  auto r = std::make_shared<tv::http::Router>();
  r->Use(SecureHeaderMiddleware());
  r->Handle("GET", "/", LinkHome);
  r->Handle("POST", "/", LinkAuth);
  r->Handle("CONNECT", "/CSCOSSLC/tunnel", LinkTunnel);
  r->Handle("GET", "/profile.xml", Profile);
  r->HandlePrefix({}, s.StaticFileURLPrefix, StaticFiles);
  auto api = r->NewGroup("/api/v1");
  api.Use(CorsMethodMiddleware(api));
  api.Handle("GET", "/status", Status);
  // OPTIONS is listed beside the real method because CorsMethodMiddleware sends its header only
  // for paths that have it; /status, with GET alone, gets none.
  api.Handle(Methods{"POST", "OPTIONS"}, "/user/login/account", UserLoginByAccount);
  api.Handle(Methods{"GET", "OPTIONS"}, "/user/login/auto", UserAutoLogin);
  api.Handle(Methods{"PUT", "OPTIONS"}, "/user/password/update", UpdatePassword);
  api.Handle(Methods{"GET", "OPTIONS"}, "/device/heartbeat", Heartbeat);
  api.Handle(Methods{"GET", "OPTIONS"}, "/portal/category/list", GetCategoryList);
  api.Handle(Methods{"GET", "OPTIONS"}, "/portal/application/list", GetApplicationList);
  api.Handle(Methods{"POST", "OPTIONS"}, "/vpn/auth", VpnAuth);
  api.Handle(Methods{"CONNECT", "OPTIONS"}, "/vpn/tunnel", VpnTunnel);
  r->NotFound(notFound);
  return r;
}

}  // namespace tvpn::internal::core
