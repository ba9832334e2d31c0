/*
 * Builds the first menus, role, user and links of an empty console database from two constant
 * tables and a few fixed ids; nothing here touches the database. The menu table is the base:
 * parents and role links refer to its rows by 1-based number, and the builders turn each number
 * into the id stored at that row. Role, user and their link share the id constants of the header,
 * so documents built by separate calls still refer to each other. The caller passes the time,
 * which lets all the documents of one start carry the same stamp.
 */
#include "tarnvale-admin-api/model/system/default_documents.h"

#include "lib/digest/digest.h"
#include "lib/digest/password.h"

namespace tadmin::model::system {
namespace {

// The text must be a valid object id, because the parse result is dereferenced without a check.
// Use it for the literals of this program, not for input.
ObjectId Oid(const char* hex) { return *ObjectId::FromHex(hex); }

// One default menu in compact form. DefaultMenus expands it and derives the parent id, the
// component name and the timestamps, so these are not repeated in the table.
struct MenuRow {
  const char* id;
  const char* name;
  const char* path;
  const char* component;
  const char* title;
  const char* icon;
  // A position in kMenus, counted from 1. Inserting or moving a row shifts the numbers after it,
  // so parent_row here and menu_row in kLinks must be renumbered together; adding at the end
  // leaves them valid.
  int parent_row;  // 0: top level
  double sort_no;
  int64_t menu_type;
  // One number fills both fields; a menu that needs them to differ needs a second column.
  int64_t perms;   // permsType and permsStatus
  bool inner, hidden, online;
};

// Row numbers start at 1; parents are named by row.
constexpr MenuRow kMenus[] = {
    {"60a46dbed70cf4217af30d30", "isystem-newPermissionList", "/isystem/newPermissionList", "system/NewPermissionList", "菜单管理", "setting", 0, 5, 0, 0, true, true, false},
    {"60a46e07d70cf4217af30e41", "isystem-roleUserList", "/isystem/roleUserList", "system/RoleUserList", "角色管理", "setting", 0, 3, 0, 0, true, true, false},
    {"61d81a06b3d4b4205934fead", "dashboard-analysis", "/dashboard/analysis", "dashboard/Analysis", "首页", "home", 0, 0, 0, 1, true, false, true},
    {"60a46d43d70cf4217af30b3a", "isystem-user", "/isystem/user", "system/UserList", "用户管理", "user", 0, 2, 0, 0, true, true, false},
    {"64f5d3cebdfda1370fee39dd", "device-list", "/device/list", "device/DeviceList", "设备列表", "ordered-list", 19, 0, 1, 1, false, false, false},
    {"64f5d4b5bdfda1370fee39df", "vpn", "/vpn", "layouts/RouteView", "VPN管理", "api", 0, 2, 0, 1, false, false, false},
    {"64f5d527bdfda1370fee39e0", "vpn-ipMap", "/vpn/ipMap", "vpn/IpMap", "分配地址", "branches", 6, 2, 1, 1, false, false, false},
    {"64f5d55fbdfda1370fee39e1", "vpn-policy", "/vpn/policy", "vpn/Policy", "访问策略", "file-ppt", 6, 0, 1, 1, false, false, false},
    {"64f5d583bdfda1370fee39e2", "audit-vpn-log", "/audit/vpn/log", "audit/VPNLog", "VPN日志", "global", 21, 1, 1, 1, false, false, false},
    {"654b315ea54d758f12499758", "identity", "/identity", "layouts/RouteView", "身份管理", "user", 0, 1, 0, 1, false, false, false},
    {"654b31d2a54d758f12499759", "identity-account", "/identity/account", "identity/Account", "账号管理", "user", 10, 1, 1, 1, false, false, false},
    {"654b32f7a54d758f1249975a", "identity-account-source", "/identity/account/source", "identity/AccountSource", "身份源设置", "retweet", 10, 2, 1, 1, false, false, false},
    {"654b7dfea54d75b2388b044a", "vpn-session", "/vpn/session", "vpn/Session", "在线会话", "link", 6, 1, 1, 1, false, false, false},
    {"654b7e6ca54d75b2388b044b", "vpn-setting", "/vpn/setting", "vpn/Setting", "其他设置", "setting", 6, 4, 1, 1, false, false, false},
    {"654b7efaa54d75b2388b044c", "application", "/application", "layouts/RouteView", "应用管理", "appstore", 0, 2, 0, 1, false, false, false},
    {"654b7f4ca54d75b2388b044d", "portal-category-list", "/portal/category/list", "portal/CategoryList", "应用分类", "tags", 15, 0, 1, 1, false, false, false},
    {"654b7fb5a54d75b2388b044e", "portal-application-list", "/portal/application/list", "portal/ApplicationList", "Web应用", "html5", 15, 1, 1, 1, false, false, false},
    {"654b7ffaa54d75b2388b044f", "portal-acl", "/portal/acl", "portal/acl", "访问策略", "file-ppt", 15, 2, 1, 1, false, false, false},
    {"654b807fa54d75b2388b0450", "device", "/device", "layouts/RouteView", "终端管理", "laptop", 0, 3, 0, 1, false, false, false},
    {"654da7a5a54d75599dda9a82", "identity-group", "/identity/group", "identity/Group", "分组管理", "team", 10, 0, 1, 1, false, false, false},
    {"6638a21fbdfda1a23c6d37ed", "audit", "/audit", "layouts/RouteView", "日志审计", "security-scan", 0, 4, 0, 1, false, false, false},
    {"6638a7e6bdfda1a23c6d37ee", "audit-account-loginLog", "/audit/account/loginLog", "audit/AccountLoginLog", "终端登录日志", "solution", 21, 1, 1, 1, false, false, false},
    {"6638aa55bdfda1a23c6d37ef", "audit-admin-log", "/audit/admin/log", "audit/AdminLog", "后台系统日志", "file-exclamation", 21, 2, 1, 1, false, false, false},
    {"66420a4bb244a88b3ae622cd", "device-authInfo", "/device/authInfo", "device/DeviceAuth", "授权记录", "safety-certificate", 19, 1, 1, 1, false, false, false},
    {"672c2e92058b4758f8df06f3", "isystem-portMapping", "/isystem/portMapping", "system/PortMappingList", "内网穿透", "deployment-unit", 0, 1, 0, 0, true, true, false},
};

// One menu granted to the super-administrator role. The link has a fixed id of its own, and its
// menu is given either by row number or by a literal id.
struct LinkRow {
  const char* id;
  int menu_row;             // 0: the menu id below
  // Must be set when menu_row is 0, since DefaultRoleMenus then builds a string from it; otherwise
  // it is not read.
  const char* menu_id = nullptr;
};

// The left column of the table first, then the right one.
constexpr LinkRow kLinks[] = {
    {"66420a5f7dd49b56b15e530b", 1},  {"66420a5f7dd49b56b15e530c", 2},
    {"66420a5f7dd49b56b15e530d", 4},  {"66420a5f7dd49b56b15e530e", 3},
    {"66420a5f7dd49b56b15e530f", 0, "62a9e354b28a1b12a6412643"},
    {"66420a5f7dd49b56b15e5310", 6},  {"66420a5f7dd49b56b15e5311", 7},
    {"66420a5f7dd49b56b15e5312", 8},  {"66420a5f7dd49b56b15e5313", 9},
    {"66420a5f7dd49b56b15e5314", 10}, {"66420a5f7dd49b56b15e5315", 11},
    {"66420a5f7dd49b56b15e5316", 12}, {"66420a5f7dd49b56b15e5317", 13},
    {"66420a5f7dd49b56b15e5318", 14}, {"66420a5f7dd49b56b15e5319", 20},
    {"66420a5f7dd49b56b15e531a", 15}, {"66420a5f7dd49b56b15e531b", 16},
    {"66420a5f7dd49b56b15e531c", 17}, {"66420a5f7dd49b56b15e531d", 19},
    {"66420a5f7dd49b56b15e531e", 5},  {"66420a5f7dd49b56b15e531f", 21},
    {"66420a5f7dd49b56b15e5320", 22}, {"66420a5f7dd49b56b15e5321", 23},
    {"66420a5f7dd49b56b15e5322", 24}, {"672c2f9fc96b5035e1a5fdbf", 25},
};

// A picture that needs no file: a blue disc.
constexpr const char* kDefaultAvatar =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 64 64'%3E"
    "%3Ccircle cx='32' cy='32' r='32' fill='%231890ff'/%3E%3C/svg%3E";

// Cuts after the last slash: "system/NewPermissionList" gives "NewPermissionList". A path without
// a slash is returned whole, and one that ends in a slash gives an empty string.
std::string LastElement(std::string_view component) {
  size_t slash = component.rfind('/');
  return std::string(slash == std::string_view::npos ? component : component.substr(slash + 1));
}

}  // namespace

// Expands kMenus in table order, which is also the order of insertion. Fields without a column,
// such as Redirect and PageSize, keep the defaults of Menu.
std::vector<Menu> DefaultMenus(Time now) {
  std::vector<Menu> out;
  for (const MenuRow& row : kMenus) {
    Menu m;
    m.Id = Oid(row.id);
    m.Name = row.name;
    m.Path = row.path;
    m.Component = row.component;
    m.Inner = row.inner;
    m.Hidden = row.hidden;
    m.Online = row.online;
    m.Route = true;
    // Row 5 has parent_row 19, so it takes the id at index 18, that of "device". A top-level row
    // gets an empty string, the mark of an entry without a parent.
    m.ParentId = row.parent_row ? kMenus[row.parent_row - 1].id : "";
    m.Meta.ComponentName = LastElement(row.component);
    m.Meta.Title = row.title;
    m.Meta.Icon = row.icon;
    m.SortNo = row.sort_no;
    m.MenuType = row.menu_type;
    m.PermsType = m.PermsStatus = row.perms;
    m.UpdateTime = m.CreateTime = now;
    out.push_back(std::move(m));
  }
  return out;
}

// The id is the constant that DefaultRoleMenus and DefaultUserRole write into their links; another
// id here would leave those links without a role.
Role DefaultRole(Time now) {
  Role r;
  r.Id = Oid(kSuperAdminRoleId);
  r.RoleName = "超级管理员";
  r.RoleCode = kSuperAdminRoleCode;
  r.Desc = "超级管理员";
  r.Inner = true;
  r.UpdateTime = r.CreateTime = now;
  return r;
}

std::vector<RoleMenu> DefaultRoleMenus() {
  std::vector<RoleMenu> out;
  for (const LinkRow& row : kLinks) {
    RoleMenu l;
    l.Id = Oid(row.id);
    // Row number 6 reads index 5, the id of "vpn"; 0 takes the literal id instead. No check is
    // made that the literal id belongs to a default menu.
    l.MenuId = row.menu_row ? kMenus[row.menu_row - 1].id : row.menu_id;
    // DataPermsIds stays empty, so a default link carries no data-permission rule.
    l.RoleId = kSuperAdminRoleId;
    out.push_back(std::move(l));
  }
  return out;
}

// Does not check the password's length; the caller does that before the call. The plain text is
// not kept in the document, only its hashed form.
User DefaultUser(Time now, const std::string& initial_password, const std::string& salt) {
  User u;
  u.Id = Oid(kAdminUserId);
  u.Username = "admin";
  u.Realname = "管理员";
  u.WorkNo = "00000";
  // Without a random source the legacy form still verifies, and the first
  // sign-in rewrites it.
  auto hash = tv::digest::HashPassword(initial_password);
  // The salt goes into the legacy form alone; when HashPassword succeeds the parameter has no
  // effect on the stored value.
  u.Password = hash ? *hash : tv::digest::Md5Encrypt(initial_password, salt);
  u.Avatar = kDefaultAvatar;
  u.Sex = 1;
  u.Desc = "系统初始管理账户";
  u.Status = kUserNormal;
  u.UpdateTime = u.CreateTime = now;
  return u;
}

// Joins the built-in administrator to the super-administrator role by the two shared id constants,
// without looking either document up.
UserRole DefaultUserRole() {
  UserRole l;
  l.Id = Oid("624bd0002f916d5d1d526055");
  l.UserId = kAdminUserId;
  l.RoleId = kSuperAdminRoleId;
  return l;
}

}  // namespace tadmin::model::system
