#pragma once
#include "lib/http/router.h"

namespace tadmin::router {

// GET /api/v1/status: "tarnvale-admin: 0.0.1" as plain text.
boost::asio::awaitable<void> Status(tv::http::Context& c);

}  // namespace tadmin::router
