#pragma once
// The internal admin API on plain HTTP: the routes under /v1/adminapi behind
// the signature check, with the cross-origin layer in front of everything.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "tarnvale-vpn-server/internal/middleware/api_sign_check.h"

namespace boost::asio {
class io_context;
}

namespace tvpn::internal::adminapi {

// The clock of the signature check is the system clock unless a test gives another.
std::shared_ptr<tv::http::Router> NewRouter(std::string app_secret, middleware::SignClock clock = {});

// Listens on `address` (":port" for every interface) with that router.
std::expected<std::unique_ptr<tv::http::Server>, std::string> Listen(boost::asio::io_context& io,
                                                                    std::string_view address,
                                                                    std::string app_secret,
                                                                    middleware::SignClock clock = {});

// Listens on AdminApiAddr, prints "admin api server <addr>" and serves on io
// until the process ends. A listener failure prints
// "http server start error:  <error>" and ends the process with status 1.
void Start(boost::asio::io_context& io);

}  // namespace tvpn::internal::adminapi
