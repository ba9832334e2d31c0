#pragma once
// The data-permission step of a console list route. The route table makes
// one with the page's component key (a System_Menu `component`, such as
// "system/UserList"); it runs after the token check and before the handler,
// which joins its query with the condition the step leaves under kDataPerms.
#include <string>

#include "lib/http/router.h"

namespace tadmin::middleware {

// Request-context key of the condition (a query document with one "$or").
inline constexpr const char* kDataPerms = "dataPerms";

// Runs the rest of the chain. It leaves no condition yet, so the list is
// not narrowed until the data-permission rules are read.
tv::http::Handler PermissionData(std::string component);

}  // namespace tadmin::middleware
