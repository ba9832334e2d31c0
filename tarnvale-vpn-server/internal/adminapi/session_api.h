#pragma once
// The handlers of the internal admin API's session routes.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tvpn::internal::adminapi {

// GET: the sessions with a live tunnel, [] when there is none.
boost::asio::awaitable<void> GetOnlineSession(tv::http::Context& c);
// POST {"token": ...}: removes the session and ends its tunnel with code 4.
boost::asio::awaitable<void> DisconnectSession(tv::http::Context& c);
// POST {"token": ...}: drops only the tunnel; the client may reconnect.
boost::asio::awaitable<void> ReconnectSession(tv::http::Context& c);

}  // namespace tvpn::internal::adminapi
