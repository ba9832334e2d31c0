#pragma once
// The data-permission step of a console list route. The route table makes
// one with the page's component key (a System_Menu `component`, such as
// "system/UserList"); it runs after the token check and before the handler.
// From the caller's roles it reads the rules linked to that menu and leaves
// their condition under utils::kDataPerms, which the handler joins with its
// filter through utils::QueryWithDataPerms.
#include <string>

#include "lib/http/router.h"
#include "tarnvale-admin-api/utils/data_perms.h"

namespace tadmin::middleware {

inline constexpr const char* kDataPerms = utils::kDataPerms;

// With an empty key the menu is the enabled button whose path is the
// request's path. Failures answer 510 "您无权操作相关数据" (20000 with the
// store's text when the role links cannot be read) and stop the chain.
tv::http::Handler PermissionData(std::string component);

}  // namespace tadmin::middleware
