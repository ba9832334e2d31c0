#pragma once
// The caller's permission view, from which the console builds its menus
// and shows or hides buttons.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// GET /permission/getUserPermissionByToken → {menu, allAuth, myAuth}: the
// top menus and sub-menus linked to the token's roles (by sortNo, buttons
// never in the tree), every button, and the linked buttons that are on.
boost::asio::awaitable<void> GetUserPermissionByToken(tv::http::Context& c);

}  // namespace tadmin::controller::system
