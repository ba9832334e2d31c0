/*
 * Holds the stored MongoDB names of the console's collections, so that index creation, seeding and
 * the tests address the same ones. Changing a string points the code at another collection and
 * leaves the existing documents behind.
 */
#pragma once
// The console's own collections; the gateway never reads them.

namespace tadmin::model::system {

inline constexpr const char* DataPermsTableName = "System_DataPerms";
inline constexpr const char* DepartmentTableName = "System_Department";
inline constexpr const char* MenuTableName = "System_Menu";
inline constexpr const char* LoginLogTableName = "System_LoginLog";
inline constexpr const char* OperateLogTableName = "System_OperateLog";
inline constexpr const char* RoleTableName = "System_Role";
inline constexpr const char* RoleMenuTableName = "System_RoleMenu";
inline constexpr const char* UserTableName = "System_User";
inline constexpr const char* UserRoleTableName = "System_UserRole";

}  // namespace tadmin::model::system
