#pragma once
// The documents that make a fresh database usable: 25 console menus, the
// super-administrator role with its 25 menu links, and the built-in
// administrator with its role link. They are seeded exactly so: the fifth
// link names a menu no default menu has, and "portal-acl" has no link.
#include <string>
#include <vector>

#include "tarnvale-admin-api/model/system/menu.h"
#include "tarnvale-admin-api/model/system/role.h"
#include "tarnvale-admin-api/model/system/user.h"

namespace tadmin::model::system {

inline constexpr const char* kSuperAdminRoleId = "5e36ddf74da8ad2e24fb5f51";
inline constexpr const char* kSuperAdminRoleCode = "system_admin";
inline constexpr const char* kAdminUserId = "5db002504da8ad2e24d0052d";

// In insertion order, with createTime and updateTime set to `now`.
std::vector<Menu> DefaultMenus(Time now);
Role DefaultRole(Time now);
std::vector<RoleMenu> DefaultRoleMenus();
// The password is stored in lib/digest/password.h's form (salt: the legacy
// form's, used only when no random source is there).
User DefaultUser(Time now, const std::string& initial_password, const std::string& salt);
UserRole DefaultUserRole();

}  // namespace tadmin::model::system
