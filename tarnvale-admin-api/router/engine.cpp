#include "tarnvale-admin-api/router/engine.h"

#include <algorithm>

#include "lib/http/cors.h"
#include "tarnvale-admin-api/middleware/access.h"
#include "tarnvale-admin-api/middleware/operate_log.h"
#include "tarnvale-admin-api/middleware/perms.h"
#include "tarnvale-admin-api/router/static_files.h"

namespace tadmin::router {
namespace {

namespace asio = boost::asio;

std::optional<tv::http::Handler> StepHandler(const RouteStep& step) {
  switch (step.kind) {
    case RouteStep::Kind::kOperateLog: return middleware::OperateLog(step.text);
    case RouteStep::Kind::kDataRule: return middleware::PermissionData(step.text);
    case RouteStep::Kind::kNone: break;
  }
  return std::nullopt;
}

// `prefix` is set for a group's routes, which check the caller's access.
void Add(tv::http::Group group, const Route& route, const std::string* prefix) {
  auto step = StepHandler(route.step);
  if (prefix || step) group = group.Sub("");  // a group of its own carries the route's steps
  if (prefix) {
    // From the head as well: a refused call is answered before its body is read.
    group.Use(middleware::RouteAccess(route.access.open, route.access.grants,
                                      route.method + " " + *prefix + route.path),
              tv::http::Reads::kHeadOnly);
  }
  if (step) group.Use(std::move(*step));
  auto settings = group.Handle(route.method, route.path, route.handler);
  auto limit = route.body_limit;
  // Let a logged body past the server's own limit so that the log's bound
  // answers it with the envelope rather than the transport with 413.
  if (route.step.kind == RouteStep::Kind::kOperateLog)
    limit = std::max(limit, 2 * middleware::kOperateLogBodyLimit);
  if (limit > 0) settings.BodyLimit(limit);
}

}  // namespace

void Register(tv::http::Router& r, const RouteTable& table, const tv::http::Handler& token_check) {
  for (const Route& route : table.public_routes) Add(r.Root(), route, nullptr);
  for (const RouteGroup& g : table.groups) {
    auto group = r.NewGroup(g.prefix);
    // The token is checked from the head: a request it refuses is answered
    // before a byte of its body is read.
    group.Use(token_check, tv::http::Reads::kHeadOnly);
    for (const Route& route : g.routes) Add(group, route, &g.prefix);
  }
}

std::shared_ptr<tv::http::Router> NewEngine(const RouteTable& table, const EngineOptions& options) {
  auto r = std::make_shared<tv::http::Router>();
  // Paths are matched as sent: no cleaning, no trailing-slash redirects.
  r->RedirectUncleanPaths(false);
  r->UseForAll(tv::http::Cors(tv::http::OwnOrigin::kEitherScheme), tv::http::Reads::kHeadOnly);
  Register(*r, table, options.token_check);

  // Only what follows the routes passes the embedded console first.
  tv::http::Handler console = EmbeddedConsole(*options.console);
  std::string prefix = options.upload_prefix;
  if (!prefix.ends_with('/')) prefix += '/';
  auto uploads = r->NewGroup("");
  uploads.Use(console);
  uploads.HandlePrefix({"GET", "HEAD"}, prefix, UploadedFiles(prefix, options.upload_dir));

  tv::http::Handler no_route = [console, redirect = NoRouteRedirect()](tv::http::Context& c) -> asio::awaitable<void> {
    co_await console(c);
    if (!c.IsAborted()) co_await redirect(c);
  };
  r->NotFound(no_route);
  r->MethodNotAllowed(no_route);
  return r;
}

}  // namespace tadmin::router
