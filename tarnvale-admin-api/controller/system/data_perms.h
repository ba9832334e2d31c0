#pragma once
// Data-permission rules (System_DataPerms): one per menu, the menu's
// ruleFlag while it has one, and which rules each role chose on its link
// to that menu.
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// GET /permission/getPermissionRule?menuId=&name=&value=&pageNo=&pageSize=
boost::asio::awaitable<void> GetPermissionRule(tv::http::Context& c);
// POST /permission/addPermissionRule {menuId*, name*, field*, value, status} → "ok".
boost::asio::awaitable<void> AddPermissionRule(tv::http::Context& c);
// PUT /permission/editPermissionRule {id*, name, field, value, status} →
// "dataPermsId[<id>] update success".
boost::asio::awaitable<void> EditPermissionRule(tv::http::Context& c);
// DELETE /permission/deletePermissionRule?id= → "ok"; the roles' choices of
// it go, and the menu's ruleFlag with its last rule.
boost::asio::awaitable<void> DeletePermissionRule(tv::http::Context& c);
// GET /role/dataPerms?menuId=&roleId= → {allDataPerms, roleDataPerms (null
// without a link)}.
boost::asio::awaitable<void> GetRolePermissionRule(tv::http::Context& c);
// POST /role/dataPerms {menuId*, roleId*, dataPermsIds} → "ok"; the role's
// link to the menu must exist. Also takes query and form values.
boost::asio::awaitable<void> AddRolePermissionRule(tv::http::Context& c);

}  // namespace tadmin::controller::system
