/*
 * Gives console users and their role links one field list apiece: a visitor passed to Fields gets
 * every stored key together with a reference to its member. R is a template parameter, so the same
 * list can take a const or a mutable record. A member added to a struct but not to its Fields is
 * never visited.
 */
#pragma once
// Console users (System_User) and their roles (System_UserRole).
#include <string>

#include "lib/record/record.h"

namespace tadmin::model::system {

using tv::record::ObjectId;
using tv::record::Time;

inline constexpr int64_t kUserNormal = 1;  // any other status blocks login

struct User {
  ObjectId Id;
  std::string Username;  // unique
  std::string Realname;
  std::string WorkNo;
  std::string Password;  // lib/digest/password.h's form (or a legacy MD5 hex); never in JSON
  std::string Avatar;
  int64_t Sex = 0;
  std::string Phone, Desc, CreateBy, UpdateBy;
  // The default 0 differs from kUserNormal, so a User built in code stays blocked until Status is
  // set to 1.
  int64_t Status = 0;
  std::string Email;
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("username", r.Username);
    v.Text("realname", r.Realname);
    v.Text("workNo", r.WorkNo);
    v.Text("password", r.Password, {.no_json = true});
    v.Text("avatar", r.Avatar);
    v.Int("sex", r.Sex);
    v.Text("phone", r.Phone);
    v.Text("desc", r.Desc);
    v.Text("createBy", r.CreateBy);
    v.Text("updateBy", r.UpdateBy);
    v.Int("status", r.Status);
    v.Text("email", r.Email);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

struct UserRole {
  ObjectId Id;
  std::string UserId;
  std::string RoleId;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("userId", r.UserId);
    v.Text("roleId", r.RoleId);
  }
};

}  // namespace tadmin::model::system
