#pragma once
// The access audit: which destinations each account reached.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::vpn {

// GET /vpn/accessLog: srcIp, dstIp, info (patterns), accountId (exact when
// given), paged, newest first; each row with accountName.
boost::asio::awaitable<void> GetAccessLog(tv::http::Context& c);

}  // namespace tadmin::controller::vpn
