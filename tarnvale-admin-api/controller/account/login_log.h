#pragma once
// The sign-ins of the product's own VPN client, as the gateway logs them.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::account {

// GET /account/loginLog: accountName, phone, deviceCode, clientIp, message
// (patterns), method (exact when given), success (exact when sent),
// createTime[], paged, newest first.
boost::asio::awaitable<void> GetLoginLog(tv::http::Context& c);

}  // namespace tadmin::controller::account
