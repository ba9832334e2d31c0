#pragma once
// Console sign-in: the captcha picture, the sign-in itself and sign-out.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// POST /api/v1/sys/login (public): {username*, password*, captcha, checkKey,
// remember_me} → {token, userInfo, roleCode}; refusals answer 500.
boost::asio::awaitable<void> Login(tv::http::Context& c);
// GET /api/v1/sys/randomImage/:captchaId (public): a new captcha under the
// id → "data:image/jpg;base64,<PNG>".
boost::asio::awaitable<void> GetCaptcha(tv::http::Context& c);
// POST /logout → "ok"; the token stays valid until it expires.
boost::asio::awaitable<void> Logout(tv::http::Context& c);

}  // namespace tadmin::controller::system
