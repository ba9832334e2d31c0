#pragma once
// Device authorisations: one per account and device, inserted allowed by
// the gateway at the first sign-in from the device; a blocked one makes the
// gateway refuse the account on that device.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::account {

// GET /auth: accountName (names of VPN accounts), deviceCode (pattern when
// given), paged, newest first; each row with accountName.
boost::asio::awaitable<void> GetDeviceAuthList(tv::http::Context& c);
// GET /auth/enable?id= and /auth/disable?id=: status 1 or 0 → null.
boost::asio::awaitable<void> EnableAccountDeviceAuth(tv::http::Context& c);
boost::asio::awaitable<void> DisableAccountDeviceAuth(tv::http::Context& c);

}  // namespace tadmin::controller::account
