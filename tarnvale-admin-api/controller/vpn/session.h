#pragma once
// Live tunnels through the gateway's signed internal admin API: the list
// with each tunnel's account name, ending a session, dropping a tunnel so
// that its client reconnects.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::vpn {

// GET /session/online?ip=&accountId=: the gateway's rows with a valid
// account id, filtered, each with accountName; counted, not paged.
boost::asio::awaitable<void> GetOnlineSession(tv::http::Context& c);
// POST /session/disconnect: {token*} → null.
boost::asio::awaitable<void> DisconnectSession(tv::http::Context& c);
// POST /session/reconnect: {token*} → null.
boost::asio::awaitable<void> ReconnectSession(tv::http::Context& c);

}  // namespace tadmin::controller::vpn
