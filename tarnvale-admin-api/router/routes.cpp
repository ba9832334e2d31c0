// The console API's route table: one row per route, in registration order.
// Each handler's author adds its row here, in its group, when the handler
// exists; the seven groups are registered in this order.
#include "tarnvale-admin-api/controller/system/duplicate_check.h"
#include "tarnvale-admin-api/controller/system/login.h"
#include "tarnvale-admin-api/controller/system/permission.h"
#include "tarnvale-admin-api/controller/system/upload.h"
#include "tarnvale-admin-api/controller/system/user.h"
#include "tarnvale-admin-api/router/route_table.h"
#include "tarnvale-admin-api/router/status.h"

namespace tadmin::router {

const RouteTable& Table() {
  namespace system = controller::system;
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
               }},
              {"/api/v1/dashboard", {}},
              {"/api/v1/device", {}},
              {"/api/v1/identity", {}},
              {"/api/v1/vpn", {}},
              {"/api/v1/portal", {}},
              {"/api/v1/audit", {}},
          },
  };
  return table;
}

}  // namespace tadmin::router
