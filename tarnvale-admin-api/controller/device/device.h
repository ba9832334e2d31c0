#pragma once
// The client devices that the product's own client reports to the gateway.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::device {

// GET /list: hostname (pattern), os, deviceCode, lastLoginAccountId (exact
// when given), paged, newest first; each row with lastLoginAccountName.
boost::asio::awaitable<void> GetDeviceList(tv::http::Context& c);

}  // namespace tadmin::controller::device
