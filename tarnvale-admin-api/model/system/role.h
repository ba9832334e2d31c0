#pragma once
// Console roles (System_Role) and which menus each may use (System_RoleMenu).
#include <string>
#include <vector>

#include "lib/record/record.h"

namespace tadmin::model::system {

using tv::record::ObjectId;
using tv::record::Time;

struct Role {
  ObjectId Id;
  std::string RoleName;  // unique
  std::string RoleCode;  // "system_admin" for the super-administrator
  std::string Desc;
  bool Inner = false;    // built-in: not deletable
  std::string CreateBy, UpdateBy;
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("roleName", r.RoleName);
    v.Text("roleCode", r.RoleCode);
    v.Text("desc", r.Desc);
    v.Bool("inner", r.Inner);
    v.Text("createBy", r.CreateBy);
    v.Text("updateBy", r.UpdateBy);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

struct RoleMenu {
  ObjectId Id;
  std::vector<std::string> DataPermsIds;  // stored as [] when none
  std::string MenuId;
  std::string RoleId;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.TextList("dataPermsIds", r.DataPermsIds);
    v.Text("menuId", r.MenuId);
    v.Text("roleId", r.RoleId);
  }
};

}  // namespace tadmin::model::system
