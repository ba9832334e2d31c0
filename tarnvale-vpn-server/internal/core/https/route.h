#pragma once
// The gateway's route table on its TLS port, its two middlewares and the
// small handlers that live with it.
#include <memory>

#include "lib/http/router.h"

namespace tvpn::internal::core {

// The router with both middlewares and every route built so far.
std::shared_ptr<tv::http::Router> initRoute();

// Requests that match no route: OPTIONS 200 empty, else 404, both with the
// two cross-origin headers.
boost::asio::awaitable<void> notFound(tv::http::Context& c);

// Sets the security headers on every answer outside the upload prefix.
tv::http::Handler SecureHeaderMiddleware();

// Sets Access-Control-Allow-Methods from the group's routes for the request
// path, when OPTIONS is one of them.
tv::http::Handler CorsMethodMiddleware(tv::http::Group group);

}  // namespace tvpn::internal::core
