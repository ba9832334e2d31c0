#pragma once
// Console roles and the menus each may use (System_Role, System_RoleMenu).
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// GET /role/queryall → every role, newest first.
boost::asio::awaitable<void> GetAllRole(tv::http::Context& c);
// GET /role/list?roleName=&pageNo=&pageSize= → paged, newest first.
boost::asio::awaitable<void> GetRole(tv::http::Context& c);
// POST /role/add {roleCode*, roleName*, desc} → "ok"; never built-in.
boost::asio::awaitable<void> AddRole(tv::http::Context& c);
// PUT /role/edit {id*, roleName, desc} → "ok"; empty values keep the stored ones.
boost::asio::awaitable<void> EditRole(tv::http::Context& c);
// DELETE /role/delete?id= → null; the role's menu links go with it (its
// user links stay). The built-in role is refused.
boost::asio::awaitable<void> DeleteRole(tv::http::Context& c);
// GET /permission/queryRolePermission?roleId= → the linked menu ids.
boost::asio::awaitable<void> QueryRolePermission(tv::http::Context& c);
// POST /permission/saveRolePermission {roleId*, permissionIds} → "ok":
// replaces the role's menu links, each with no data rule chosen. Also
// takes query and form values.
boost::asio::awaitable<void> SaveRolePermission(tv::http::Context& c);

}  // namespace tadmin::controller::system
