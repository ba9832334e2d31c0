#pragma once
// The connection log: sign-ins, tunnels up and tunnels closed.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::vpn {

// GET /vpn/activeLog: accountName (pattern), status (exact when sent; an
// empty value is 0), groupName (accepted, not used), paged, newest first.
boost::asio::awaitable<void> GetActiveLog(tv::http::Context& c);

}  // namespace tadmin::controller::vpn
