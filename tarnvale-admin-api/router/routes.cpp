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

const RouteTable& Table() {
  namespace system = controller::system;
  namespace account = controller::account;
  namespace dashboard = controller::dashboard;
  namespace device = controller::device;
  namespace identity = controller::identity;
  namespace vpn = controller::vpn;
  namespace portal = controller::portal;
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
                   {"POST", "/logout", system::Logout},
                   {"GET", "/permission/getUserPermissionByToken", system::GetUserPermissionByToken},
                   {"GET", "/user/queryUserRole", system::QueryUserRole},
                   {"GET", "/user/list", system::GetUser, DataRule("system/UserList")},
                   {"POST", "/user/add", system::AddUser, Log("新增管理系统的用户信息")},
                   {"PUT", "/user/edit", system::EditUser, Log("修改管理系统的用户信息")},
                   {"PUT", "/user/frozenBatch", system::FrozenBatch, Log("修改管理系统的用户状态")},
                   {"DELETE", "/user/deleteBatch", system::BatchDeleteUser, Log("批量删除管理系统的用户信息")},
                   {"DELETE", "/user/delete", system::DeleteUser, Log("删除管理系统的用户信息")},
                   {"PUT", "/user/changePassword", system::ChangeUserPassword, Log("重置管理系统的用户登录密码")},
                   {"PUT", "/user/updatePassword", system::UpdateSelfPassword, Log("管理系统用户修改自己的登录密码")},
                   {"POST", "/common/upload", system::FileUpload, {}, system::kUploadBodyLimit},
                   {"GET", "/duplicate/check", system::ParamCheck},
                   // Departments, menus, roles and their links, data rules, the console logs.
                   {"GET", "/depart/list", system::GetDepartmentList},
                   {"GET", "/depart", system::GetDepartment},
                   {"POST", "/depart/add", system::CreateDepartment, Log("新增部门信息")},
                   {"PUT", "/depart/edit", system::UpdateDepartment, Log("更新部门信息")},
                   {"DELETE", "/depart/delete", system::DeleteDepartment, Log("删除部门信息")},
                   {"GET", "/permission/getSystemMenuList", system::GetMenu},
                   {"POST", "/permission/add", system::AddMenu, Log("新增管理系统的菜单信息")},
                   {"PUT", "/permission/edit", system::EditMenu, Log("修改管理系统的菜单信息")},
                   {"DELETE", "/permission/delete", system::DeleteMenu, Log("删除管理系统的菜单信息")},
                   {"DELETE", "/permission/deleteBatch", system::BatchDeleteMenu, Log("批量删除管理系统的菜单信息")},
                   {"GET", "/permission/queryTreeList", system::MenuQueryTreeList},
                   {"GET", "/role/queryall", system::GetAllRole},
                   {"GET", "/role/list", system::GetRole},
                   {"POST", "/role/add", system::AddRole, Log("新增管理系统的角色信息")},
                   {"PUT", "/role/edit", system::EditRole, Log("修改管理系统的角色信息")},
                   {"DELETE", "/role/delete", system::DeleteRole, Log("删除管理系统的角色信息")},
                   {"GET", "/role/queryTreeList", system::RoleQueryTreeList},
                   {"GET", "/role/dataPerms", system::GetRolePermissionRule},
                   {"POST", "/role/dataPerms", system::AddRolePermissionRule, Log("设置管理系统角色的数据权限")},
                   {"GET", "/permission/queryRolePermission", system::QueryRolePermission},
                   {"POST", "/permission/saveRolePermission", system::SaveRolePermission, Log("设置管理系统角色的菜单权限")},
                   {"GET", "/user/userRoleList", system::GetUserByRole},
                   {"POST", "/user/addSysUserRole", system::AddUserRole, Log("设置管理系统用户的角色")},
                   {"DELETE", "/user/deleteUserRole", system::DeleteUserRole, Log("删除管理系统用户的角色")},
                   {"DELETE", "/user/deleteUserRoleBatch", system::BatchDeleteUserRole, Log("批量删除管理系统用户的角色")},
                   {"POST", "/permission/addPermissionRule", system::AddPermissionRule, Log("新增管理系统的数据权限规则")},
                   {"GET", "/permission/getPermissionRule", system::GetPermissionRule},
                   {"PUT", "/permission/editPermissionRule", system::EditPermissionRule, Log("修改管理系统的数据权限规则")},
                   {"DELETE", "/permission/deletePermissionRule", system::DeletePermissionRule, Log("删除管理系统的数据权限规则")},
                   {"GET", "/log/login", system::GetLoginLog},
                   {"GET", "/log/operate", system::GetOperateLog},
                   {"POST", "/client/sendSMSCode", system::SendSMSCode, Log("发送短信验证码")},
                   {"GET", "/client/proxy", system::GetZelProxyList},
                   {"POST", "/client/proxy", system::CreateZelProxy, Log("新增内网端口映射")},
                   {"PUT", "/client/proxy", system::UpdateZelProxy, Log("更新内网端口映射")},
                   {"DELETE", "/client/proxy", system::DeleteZelProxy, Log("删除内网端口映射")},
               }},
              {"/api/v1/dashboard",
               {
                   {"GET", "/platform/overview", dashboard::GetPlatformOverview},
                   {"GET", "/platform/activeAccountTrend", dashboard::GetActiveAccountTrend},
                   {"GET", "/platform/activeAccountTop10", dashboard::GetActiveAccountTop10},
               }},
              {"/api/v1/device",
               {
                   {"GET", "/list", device::GetDeviceList},
                   {"GET", "/auth", account::GetDeviceAuthList},
                   {"GET", "/auth/enable", account::EnableAccountDeviceAuth, Log("管理员授权用户设备")},
                   {"GET", "/auth/disable", account::DisableAccountDeviceAuth, Log("管理员禁用用户设备")},
               }},
              {"/api/v1/identity",
               {
                   {"GET", "/account/source", identity::GetAccountSource},
                   {"POST", "/account/source", identity::SetAccountSource, Log("设置身份源信息")},
                   {"POST", "/account/source/testSetting", identity::TestAccountSourceSetting, Log("测试身份源信息")},
                   {"POST", "/account/source/import", identity::ImportAccountSource, Log("导入身份源信息")},
                   // VPN accounts and groups
                   {"GET", "/account", identity::GetAccount},
                   {"POST", "/account", identity::CreateAccount, Log("新增用户信息")},
                   {"PUT", "/account", identity::UpdateAccount, Log("修改用户信息")},
                   {"DELETE", "/account", identity::DeleteAccount, Log("删除用户信息")},
                   {"PUT", "/account/frozen", identity::FrozenAccount, Log("冻结用户")},
                   {"PUT", "/account/unfrozen", identity::UnFrozenAccount, Log("解冻用户")},
                   {"PUT", "/account/changePassword", identity::ChangeAccountPassword, Log("重置用户密码")},
                   {"GET", "/group", identity::GetGroup},
                   {"POST", "/group", identity::CreateGroup, Log("新增分组信息")},
                   {"PUT", "/group", identity::UpdateGroup, Log("修改分组信息")},
                   {"DELETE", "/group", identity::DeleteGroup, Log("删除分组信息")},
                   {"GET", "/group/account", identity::GetGroupAccount},
                   {"GET", "/account/group", identity::GetAccountGroup},
                   {"POST", "/group/account/link", identity::LinkGroupAccount, Log("将用户添加到分组")},
                   {"DELETE", "/group/account/link", identity::UnLinkGroupAccount, Log("将用户从分组中移除")},
               }},
              {"/api/v1/vpn",
               {
                   // policies, address allocations, live tunnels and settings
                   {"GET", "/policy", vpn::GetPolicy},
                   {"POST", "/policy", vpn::CreatePolicy, Log("新增VPN的访问策略")},
                   {"PUT", "/policy", vpn::UpdatePolicy, Log("修改VPN的访问策略")},
                   {"DELETE", "/policy", vpn::DeletePolicy, Log("删除VPN的访问策略")},
                   {"GET", "/ipMap", vpn::GetIpMap},
                   {"PUT", "/ipMap/keep", vpn::UpdateIpMapKeepStatus, Log("更新VPN虚拟IP的保留信息")},
                   {"DELETE", "/ipMap", vpn::DeleteIpMap, Log("删除VPN的虚拟分配地址")},
                   {"GET", "/session/online", vpn::GetOnlineSession},
                   {"POST", "/session/disconnect", vpn::DisconnectSession, Log("断开用户的VPN会话")},
                   {"POST", "/session/reconnect", vpn::ReconnectSession, Log("重连用户的VPN会话")},
                   {"GET", "/setting", vpn::GetSetting},
                   {"POST", "/setting", vpn::SetSetting, Log("设置VPN的其他配置信息")},
               }},
              {"/api/v1/portal",
               {
                   {"GET", "/category", portal::GetCategory},
                   {"POST", "/category", portal::CreateCategory, Log("新增应用的分类信息")},
                   {"PUT", "/category", portal::UpdateCategory, Log("修改应用的分类信息")},
                   {"DELETE", "/category", portal::DeleteCategory, Log("删除应用的分类信息")},
                   {"GET", "/application", portal::GetApplication},
                   {"POST", "/application", portal::CreateApplication, Log("新增应用信息")},
                   {"PUT", "/application", portal::UpdatApplication, Log("修改应用信息")},
                   {"DELETE", "/application", portal::DeleteApplication, Log("删除应用信息")},
               }},
              {"/api/v1/audit",
               {
                   {"GET", "/account/loginLog", account::GetLoginLog},
                   {"GET", "/vpn/accessLog", vpn::GetAccessLog},
                   {"GET", "/vpn/activeLog", vpn::GetActiveLog},
                   // The console's own logs, the same handlers as /sys/log/...
                   {"GET", "/admin/loginLog", system::GetLoginLog},
                   {"GET", "/admin/operateLog", system::GetOperateLog},
               }},
          },
  };
  return table;
}

}  // namespace tadmin::router
