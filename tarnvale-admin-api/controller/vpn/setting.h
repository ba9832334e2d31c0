#pragma once
// The gateway settings document: banner and home page for the gateway, and
// the certificate settings kept for the console, whose secrets never leave
// the store.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::vpn {

// GET /setting → the document with its four secrets answered empty.
boost::asio::awaitable<void> GetSetting(tv::http::Context& c);
// POST /setting: {id*, banner, homePage, letsEncrypt} → null. A secret sent
// empty keeps the stored one.
boost::asio::awaitable<void> SetSetting(tv::http::Context& c);

}  // namespace tadmin::controller::vpn
