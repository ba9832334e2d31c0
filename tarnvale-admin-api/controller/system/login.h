#pragma once
// Console sign-in: the captcha picture, the sign-in itself and sign-out.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"
#include "lib/throttle/throttle.h"

namespace tadmin::controller::system {

// POST /api/v1/sys/login (public): {username*, password*, captcha, checkKey,
// remember_me} → {token, userInfo, roleCode}; refusals answer 500. A name
// longer than any user's (tv::throttle::kMaxNameBytes), and a name or source
// address held by the throttle, are refused before the captcha and the
// password, with no login-log record. A matching MD5 record is rewritten in
// the current form.
boost::asio::awaitable<void> Login(tv::http::Context& c);
// GET /api/v1/sys/randomImage/:captchaId (public): a new captcha under the
// id → "data:image/jpg;base64,<PNG>". The id is a decimal integer (else
// 10000); the captcha is kept for the caller's source address.
boost::asio::awaitable<void> GetCaptcha(tv::http::Context& c);
// POST /logout → "ok"; every token of the user issued until now ends.
boost::asio::awaitable<void> Logout(tv::http::Context& c);

// The sign-in throttle of the process: failures per (source, name) and per source.
tv::throttle::Table& SignInThrottle();

}  // namespace tadmin::controller::system
