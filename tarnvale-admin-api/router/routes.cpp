// The console API's route table: one row per route, in registration order.
// Each handler's author adds its row here, in its group, when the handler
// exists; the seven groups are registered in this order.
#include "tarnvale-admin-api/controller/account/device_auth.h"
#include "tarnvale-admin-api/controller/account/login_log.h"
#include "tarnvale-admin-api/controller/dashboard/dashboard.h"
#include "tarnvale-admin-api/controller/device/device.h"
#include "tarnvale-admin-api/controller/identity/account.h"
#include "tarnvale-admin-api/controller/identity/account_source.h"
#include "tarnvale-admin-api/controller/identity/group.h"
#include "tarnvale-admin-api/controller/portal/portal.h"
#include "tarnvale-admin-api/controller/system/client.h"
#include "tarnvale-admin-api/controller/system/data_perms.h"
#include "tarnvale-admin-api/controller/system/department.h"
#include "tarnvale-admin-api/controller/system/duplicate_check.h"
#include "tarnvale-admin-api/controller/system/login.h"
#include "tarnvale-admin-api/controller/system/login_log.h"
#include "tarnvale-admin-api/controller/system/menu.h"
#include "tarnvale-admin-api/controller/system/operate_log.h"
#include "tarnvale-admin-api/controller/system/permission.h"
#include "tarnvale-admin-api/controller/system/role.h"
#include "tarnvale-admin-api/controller/system/upload.h"
#include "tarnvale-admin-api/controller/system/user.h"
#include "tarnvale-admin-api/controller/system/user_roles.h"
#include "tarnvale-admin-api/controller/system/zel_proxy.h"
#include "tarnvale-admin-api/controller/vpn/access_log.h"
#include "tarnvale-admin-api/controller/vpn/active_log.h"
#include "tarnvale-admin-api/controller/vpn/ip_map.h"
#include "tarnvale-admin-api/controller/vpn/policy.h"
#include "tarnvale-admin-api/controller/vpn/session.h"
#include "tarnvale-admin-api/controller/vpn/setting.h"
#include "tarnvale-admin-api/router/route_table.h"
#include "tarnvale-admin-api/router/status.h"

namespace tadmin::router {

// Builds the table on the first call and returns the same object afterwards. The Access values
// below are ordinary locals made again on each call, but they are copied into the rows, so the
// static table keeps no reference to them. They exist to give rows with the same callers one
// shared grant list: changing a constant changes every row that uses it, while rows that spell out
// Pages(...) themselves have to be edited one by one.
const RouteTable& Table() {
  namespace system = controller::system;
  namespace account = controller::account;
  namespace dashboard = controller::dashboard;
  namespace device = controller::device;
  namespace identity = controller::identity;
  namespace vpn = controller::vpn;
  namespace portal = controller::portal;
  // The console pages (menu components) that call each route; any one grants it.
  const Access self = SelfService();
  // Covers changePassword, which resets a user's password, but not updatePassword: that row uses
  // self, so signed-in users can change their own password without holding this page. Department
  // rows and the duplicate check share this grant too.
  const Access users = Pages({"system/UserList"});
  // Reaches further than role records: the same grant saves a role's menu and data permissions and
  // adds or removes its users. /role/queryall is wider and also admits system/UserList.
  const Access roles = Pages({"system/RoleUserList"});
  // Guards the definitions of menus and of data rules. Assigning either of them to a role is a
  // separate right, held by the rows under roles.
  const Access menus = Pages({"system/NewPermissionList"});
  // The SMS code row shares this grant with the four /client/proxy rows. Listing the mappings is
  // the one of the five that carries no log step.
  const Access mappings = Pages({"system/PortMappingList"});
  // Used in two groups: /sys/log/login and /sys/log/operate, and again for /audit/admin/loginLog
  // and /audit/admin/operateLog. A change here therefore moves both pairs of paths together.
  const Access admin_logs = Pages({"audit/AdminLog"});
  // The plain name dashboard is already the namespace alias in this scope, so the variable needs
  // another one. Its three rows are reads with no step.
  const Access dashboard_page = Pages({"dashboard/Analysis"});
  // Grants the device list alone; /auth in the same group belongs to the next page, so holding one
  // does not open the other.
  const Access devices = Pages({"device/DeviceList"});
  // These rows sit in the device group, but their handlers come from the account namespace. Enable
  // and disable are GET routes that change an authorization, so unlike the other GET rows they
  // carry a log step.
  const Access device_auths = Pages({"device/DeviceAuth"});
  // Split from accounts although the paths nest: a caller with just identity/Account may use
  // /account but is refused at /account/source. Testing the settings and importing are logged like
  // saving them; the plain read is not.
  const Access account_source = Pages({"identity/AccountSource"});
  // For the rows that change accounts. The read uses account_pickers instead, so a caller who
  // holds just vpn/Policy passes GET /account and is refused at POST /account.
  const Access accounts = Pages({"identity/Account"});
  // The account list feeds the account pickers of these pages.
  const Access account_pickers = Pages({"identity/Account", "identity/Group", "vpn/Policy", "vpn/Session",
                                        "vpn/IpMap", "device/DeviceList", "audit/VPNLog"});
  // Guards group changes, the member list and both link rows. GET /group and GET /account/group
  // name their own wider lists, so a caller with just identity/Account can see an account's groups
  // but cannot link it to one.
  const Access groups = Pages({"identity/Group"});
  // The same component also appears in account_pickers and in the grants of GET /group, which lets
  // the policy page read accounts and groups. If the menu's component is renamed, all three places
  // must follow.
  const Access policies = Pages({"vpn/Policy"});
  // Covers listing, keeping and deleting address allocations; the table has no row for creating
  // one.
  const Access ip_maps = Pages({"vpn/IpMap"});
  // One grant covers both watching the live tunnels and acting on them: disconnect and reconnect
  // are logged, the list is not.
  const Access sessions = Pages({"vpn/Session"});
  // GET and POST of /setting share this grant, so a caller who can read the settings can also
  // change them.
  const Access settings = Pages({"vpn/Setting"});
  // For the three category writes. Reading goes by a wider list, so a caller with just
  // portal/ApplicationList can fetch the categories but not edit them.
  const Access categories = Pages({"portal/CategoryList"});
  // Covers all four /application methods. The application page also depends on two rows that name
  // its component inline: GET /category, and /common/upload in the sys group.
  const Access applications = Pages({"portal/ApplicationList"});
  // Guards account::GetLoginLog. system::GetLoginLog is a different handler with the same short
  // name and goes by admin_logs, so check the namespace when moving a row.
  const Access client_logins = Pages({"audit/AccountLoginLog"});
  // The component is repeated in account_pickers, so this page can list accounts as well as read
  // the access and active logs.
  const Access vpn_logs = Pages({"audit/VPNLog"});
  // Rows are filled by position: method, path, handler, access, step, body limit. The upload row
  // passes {} as its step just to reach the limit. Public rows stop at the handler; their default
  // Access is not consulted, because Register adds them without a prefix. A group row that left
  // Access out would be closed to all but the built-in administrator. /user/list admits two pages,
  // yet its data rule names system/UserList whichever page let the caller in.
  static const RouteTable table = {
      .public_routes =
          {
              {"GET", "/api/v1/status", Status},
              {"POST", "/api/v1/sys/login", system::Login},
              {"GET", "/api/v1/sys/randomImage/:captchaId", system::GetCaptcha},
          },
      .groups =
          {
              {"/api/v1/sys",
               {
                   {"POST", "/logout", system::Logout, self},
                   {"GET", "/permission/getUserPermissionByToken", system::GetUserPermissionByToken, self},
                   {"GET", "/user/queryUserRole", system::QueryUserRole, users},
                   {"GET", "/user/list", system::GetUser, Pages({"system/UserList", "system/RoleUserList"}), DataRule("system/UserList")},
                   {"POST", "/user/add", system::AddUser, users, Log("新增管理系统的用户信息")},
                   {"PUT", "/user/edit", system::EditUser, users, Log("修改管理系统的用户信息")},
                   {"PUT", "/user/frozenBatch", system::FrozenBatch, users, Log("修改管理系统的用户状态")},
                   {"DELETE", "/user/deleteBatch", system::BatchDeleteUser, users, Log("批量删除管理系统的用户信息")},
                   {"DELETE", "/user/delete", system::DeleteUser, users, Log("删除管理系统的用户信息")},
                   {"PUT", "/user/changePassword", system::ChangeUserPassword, users, Log("重置管理系统的用户登录密码")},
                   {"PUT", "/user/updatePassword", system::UpdateSelfPassword, self, Log("管理系统用户修改自己的登录密码")},
                   {"POST", "/common/upload", system::FileUpload, Pages({"system/UserList", "portal/ApplicationList"}), {}, system::kUploadBodyLimit},
                   {"GET", "/duplicate/check", system::ParamCheck, users},
                   // Departments, menus, roles and their links, data rules, the console logs.
                   {"GET", "/depart/list", system::GetDepartmentList, users},
                   {"GET", "/depart", system::GetDepartment, users},
                   {"POST", "/depart/add", system::CreateDepartment, users, Log("新增部门信息")},
                   {"PUT", "/depart/edit", system::UpdateDepartment, users, Log("更新部门信息")},
                   {"DELETE", "/depart/delete", system::DeleteDepartment, users, Log("删除部门信息")},
                   {"GET", "/permission/getSystemMenuList", system::GetMenu, menus},
                   {"POST", "/permission/add", system::AddMenu, menus, Log("新增管理系统的菜单信息")},
                   {"PUT", "/permission/edit", system::EditMenu, menus, Log("修改管理系统的菜单信息")},
                   {"DELETE", "/permission/delete", system::DeleteMenu, menus, Log("删除管理系统的菜单信息")},
                   {"DELETE", "/permission/deleteBatch", system::BatchDeleteMenu, menus, Log("批量删除管理系统的菜单信息")},
                   {"GET", "/permission/queryTreeList", system::MenuQueryTreeList, menus},
                   {"GET", "/role/queryall", system::GetAllRole, Pages({"system/RoleUserList", "system/UserList"})},
                   {"GET", "/role/list", system::GetRole, roles},
                   {"POST", "/role/add", system::AddRole, roles, Log("新增管理系统的角色信息")},
                   {"PUT", "/role/edit", system::EditRole, roles, Log("修改管理系统的角色信息")},
                   {"DELETE", "/role/delete", system::DeleteRole, roles, Log("删除管理系统的角色信息")},
                   {"GET", "/role/queryTreeList", system::RoleQueryTreeList, roles},
                   {"GET", "/role/dataPerms", system::GetRolePermissionRule, roles},
                   {"POST", "/role/dataPerms", system::AddRolePermissionRule, roles, Log("设置管理系统角色的数据权限")},
                   {"GET", "/permission/queryRolePermission", system::QueryRolePermission, roles},
                   {"POST", "/permission/saveRolePermission", system::SaveRolePermission, roles, Log("设置管理系统角色的菜单权限")},
                   {"GET", "/user/userRoleList", system::GetUserByRole, roles},
                   {"POST", "/user/addSysUserRole", system::AddUserRole, roles, Log("设置管理系统用户的角色")},
                   {"DELETE", "/user/deleteUserRole", system::DeleteUserRole, roles, Log("删除管理系统用户的角色")},
                   {"DELETE", "/user/deleteUserRoleBatch", system::BatchDeleteUserRole, roles, Log("批量删除管理系统用户的角色")},
                   {"POST", "/permission/addPermissionRule", system::AddPermissionRule, menus, Log("新增管理系统的数据权限规则")},
                   {"GET", "/permission/getPermissionRule", system::GetPermissionRule, menus},
                   {"PUT", "/permission/editPermissionRule", system::EditPermissionRule, menus, Log("修改管理系统的数据权限规则")},
                   {"DELETE", "/permission/deletePermissionRule", system::DeletePermissionRule, menus, Log("删除管理系统的数据权限规则")},
                   {"GET", "/log/login", system::GetLoginLog, admin_logs},
                   {"GET", "/log/operate", system::GetOperateLog, admin_logs},
                   {"POST", "/client/sendSMSCode", system::SendSMSCode, mappings, Log("发送短信验证码")},
                   {"GET", "/client/proxy", system::GetZelProxyList, mappings},
                   {"POST", "/client/proxy", system::CreateZelProxy, mappings, Log("新增内网端口映射")},
                   {"PUT", "/client/proxy", system::UpdateZelProxy, mappings, Log("更新内网端口映射")},
                   {"DELETE", "/client/proxy", system::DeleteZelProxy, mappings, Log("删除内网端口映射")},
               }},
              {"/api/v1/dashboard",
               {
                   {"GET", "/platform/overview", dashboard::GetPlatformOverview, dashboard_page},
                   {"GET", "/platform/activeAccountTrend", dashboard::GetActiveAccountTrend, dashboard_page},
                   {"GET", "/platform/activeAccountTop10", dashboard::GetActiveAccountTop10, dashboard_page},
               }},
              {"/api/v1/device",
               {
                   {"GET", "/list", device::GetDeviceList, devices},
                   {"GET", "/auth", account::GetDeviceAuthList, device_auths},
                   {"GET", "/auth/enable", account::EnableAccountDeviceAuth, device_auths, Log("管理员授权用户设备")},
                   {"GET", "/auth/disable", account::DisableAccountDeviceAuth, device_auths, Log("管理员禁用用户设备")},
               }},
              {"/api/v1/identity",
               {
                   {"GET", "/account/source", identity::GetAccountSource, account_source},
                   {"POST", "/account/source", identity::SetAccountSource, account_source, Log("设置身份源信息")},
                   {"POST", "/account/source/testSetting", identity::TestAccountSourceSetting, account_source, Log("测试身份源信息")},
                   {"POST", "/account/source/import", identity::ImportAccountSource, account_source, Log("导入身份源信息")},
                   // VPN accounts and groups
                   {"GET", "/account", identity::GetAccount, account_pickers},
                   {"POST", "/account", identity::CreateAccount, accounts, Log("新增用户信息")},
                   {"PUT", "/account", identity::UpdateAccount, accounts, Log("修改用户信息")},
                   {"DELETE", "/account", identity::DeleteAccount, accounts, Log("删除用户信息")},
                   {"PUT", "/account/frozen", identity::FrozenAccount, accounts, Log("冻结用户")},
                   {"PUT", "/account/unfrozen", identity::UnFrozenAccount, accounts, Log("解冻用户")},
                   {"PUT", "/account/changePassword", identity::ChangeAccountPassword, accounts, Log("重置用户密码")},
                   {"GET", "/group", identity::GetGroup, Pages({"identity/Group", "identity/Account", "vpn/Policy"})},
                   {"POST", "/group", identity::CreateGroup, groups, Log("新增分组信息")},
                   {"PUT", "/group", identity::UpdateGroup, groups, Log("修改分组信息")},
                   {"DELETE", "/group", identity::DeleteGroup, groups, Log("删除分组信息")},
                   {"GET", "/group/account", identity::GetGroupAccount, groups},
                   {"GET", "/account/group", identity::GetAccountGroup, Pages({"identity/Account", "identity/Group"})},
                   {"POST", "/group/account/link", identity::LinkGroupAccount, groups, Log("将用户添加到分组")},
                   {"DELETE", "/group/account/link", identity::UnLinkGroupAccount, groups, Log("将用户从分组中移除")},
               }},
              {"/api/v1/vpn",
               {
                   // policies, address allocations, live tunnels and settings
                   {"GET", "/policy", vpn::GetPolicy, policies},
                   {"POST", "/policy", vpn::CreatePolicy, policies, Log("新增VPN的访问策略")},
                   {"PUT", "/policy", vpn::UpdatePolicy, policies, Log("修改VPN的访问策略")},
                   {"DELETE", "/policy", vpn::DeletePolicy, policies, Log("删除VPN的访问策略")},
                   {"GET", "/ipMap", vpn::GetIpMap, ip_maps},
                   {"PUT", "/ipMap/keep", vpn::UpdateIpMapKeepStatus, ip_maps, Log("更新VPN虚拟IP的保留信息")},
                   {"DELETE", "/ipMap", vpn::DeleteIpMap, ip_maps, Log("删除VPN的虚拟分配地址")},
                   {"GET", "/session/online", vpn::GetOnlineSession, sessions},
                   {"POST", "/session/disconnect", vpn::DisconnectSession, sessions, Log("断开用户的VPN会话")},
                   {"POST", "/session/reconnect", vpn::ReconnectSession, sessions, Log("重连用户的VPN会话")},
                   {"GET", "/setting", vpn::GetSetting, settings},
                   {"POST", "/setting", vpn::SetSetting, settings, Log("设置VPN的其他配置信息")},
               }},
              {"/api/v1/portal",
               {
                   {"GET", "/category", portal::GetCategory, Pages({"portal/CategoryList", "portal/ApplicationList"})},
                   {"POST", "/category", portal::CreateCategory, categories, Log("新增应用的分类信息")},
                   {"PUT", "/category", portal::UpdateCategory, categories, Log("修改应用的分类信息")},
                   {"DELETE", "/category", portal::DeleteCategory, categories, Log("删除应用的分类信息")},
                   {"GET", "/application", portal::GetApplication, applications},
                   {"POST", "/application", portal::CreateApplication, applications, Log("新增应用信息")},
                   {"PUT", "/application", portal::UpdatApplication, applications, Log("修改应用信息")},
                   {"DELETE", "/application", portal::DeleteApplication, applications, Log("删除应用信息")},
               }},
              {"/api/v1/audit",
               {
                   {"GET", "/account/loginLog", account::GetLoginLog, client_logins},
                   {"GET", "/vpn/accessLog", vpn::GetAccessLog, vpn_logs},
                   {"GET", "/vpn/activeLog", vpn::GetActiveLog, vpn_logs},
                   // The console's own logs, the same handlers as /sys/log/...
                   {"GET", "/admin/loginLog", system::GetLoginLog, admin_logs},
                   {"GET", "/admin/operateLog", system::GetOperateLog, admin_logs},
               }},
          },
  };
  // The reference stays valid for the rest of the program, and concurrent first calls are fine
  // because C++ initializes a local static once.
  return table;
}

}  // namespace tadmin::router
