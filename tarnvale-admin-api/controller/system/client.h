#pragma once
// The SMS confirmation code a port-mapping change needs, sent by the relay
// management service.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// POST /client/sendSMSCode: {scene, phone}, both forwarded as received →
// null; the service's failures answer 10000.
boost::asio::awaitable<void> SendSMSCode(tv::http::Context& c);

}  // namespace tadmin::controller::system
