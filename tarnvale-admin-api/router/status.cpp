/*
 * Answers with the program's name and version as one plain-text line, without reading the request
 * or waiting on anything.
 */
#include "tarnvale-admin-api/router/status.h"

#include <fmt/format.h>

#include "tarnvale-admin-api/config/config.h"

namespace tadmin::router {

boost::asio::awaitable<void> Status(tv::http::Context& c) {
  c.res.status = 200;
  c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  c.res.body = fmt::format("{}: {}", config::AppName, config::AppVersion);
  co_return;
}

}  // namespace tadmin::router
