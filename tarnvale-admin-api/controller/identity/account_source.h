#pragma once
// The console's four routes of the LDAP account source: read it, save it
// (which replaces the synchronisation schedule), try it and import once.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::identity {

// GET /account/source → the first stored source without its password, or null.
boost::asio::awaitable<void> GetAccountSource(tv::http::Context& c);
// POST /account/source → null.
boost::asio::awaitable<void> SetAccountSource(tv::http::Context& c);
// POST /account/source/testSetting → the would-be accounts, or null for none.
boost::asio::awaitable<void> TestAccountSourceSetting(tv::http::Context& c);
// POST /account/source/import → null.
boost::asio::awaitable<void> ImportAccountSource(tv::http::Context& c);

}  // namespace tadmin::controller::identity
