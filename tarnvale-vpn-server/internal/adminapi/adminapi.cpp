#include "tarnvale-vpn-server/internal/adminapi/adminapi.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "lib/async/keep.h"
#include "lib/http/cors.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/adminapi/session_api.h"
#include "tarnvale-vpn-server/internal/middleware/api_sign_check.h"

namespace tvpn::internal::adminapi {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

asio::awaitable<void> NotFound(Context& c) {
  c.res.status = 404;
  c.res.headers.Set("Content-Type", "text/plain");
  c.res.body = "404 page not found";
  co_return;
}

[[noreturn]] void Fatal(std::string_view error) {
  fmt::print("http server start error:  {}\n", error);
  std::fflush(stdout);
  ::_exit(1);  // other threads may be running: no static destructors
}

}  // namespace

std::shared_ptr<tv::http::Router> NewRouter(std::string app_secret, middleware::SignClock clock) {
  auto r = std::make_shared<tv::http::Router>();
  r->UseForAll(tv::http::Cors());
  // Unknown paths and methods both read as not found, and paths are taken as sent.
  r->NotFound(NotFound);
  r->MethodNotAllowed(NotFound);
  r->RedirectUncleanPaths(false);
  auto api = r->NewGroup("/v1/adminapi");
  api.Use(middleware::ApiSignCheck(std::move(app_secret), std::move(clock)));
  api.Handle("GET", "/session/online", GetOnlineSession);
  api.Handle("POST", "/session/disconnect", DisconnectSession);
  api.Handle("POST", "/session/reconnect", ReconnectSession);
  return r;
}

std::expected<std::unique_ptr<tv::http::Server>, std::string> Listen(asio::io_context& io,
                                                                    std::string_view address,
                                                                    std::string app_secret,
                                                                    middleware::SignClock clock) {
  tv::http::ServerOptions options;
  options.body_limit = 64 << 10;  // the signed requests carry small JSON bodies or none
  return tv::http::Server::Listen(io, address, NewRouter(std::move(app_secret), std::move(clock)),
                                  std::move(options));
}

void Start(asio::io_context& io) {
  const auto& s = config::Get();
  fmt::print("admin api server {}\n", s.AdminApiAddr);
  std::fflush(stdout);
  auto server = Listen(io, s.AdminApiAddr, s.AppSecret);
  if (!server) Fatal(server.error());
  (*server)->Start([](std::string error) { Fatal(error); });
  // Serves until the process ends.
  tv::async::KeepForever(std::move(*server));
}

}  // namespace tvpn::internal::adminapi
