#pragma once
// The own client's JSON API under /api/v1: password and token login,
// password change, device heartbeat and the portal lists.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tvpn::internal::core {

// POST /user/login/account: verifies the account, registers the device and
// its authorisation, logs the attempt and hands out a client token.
boost::asio::awaitable<void> UserLoginByAccount(tv::http::Context& c);
// GET /user/login/auto: a new client token for a valid one.
boost::asio::awaitable<void> UserAutoLogin(tv::http::Context& c);
// PUT /user/password/update: sets the password of the token's account,
// locally or in the directory.
boost::asio::awaitable<void> UpdatePassword(tv::http::Context& c);

// GET /device/heartbeat: marks the device online and renews a token that
// has less than seven days left.
boost::asio::awaitable<void> Heartbeat(tv::http::Context& c);
// GET /portal/category/list and /portal/application/list[?categoryId=].
boost::asio::awaitable<void> GetCategoryList(tv::http::Context& c);
boost::asio::awaitable<void> GetApplicationList(tv::http::Context& c);

}  // namespace tvpn::internal::core
