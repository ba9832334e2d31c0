/*
 * Pairs the members of each record with their key strings: a Fields template hands every member to
 * a visitor through a call chosen by its type, so one list serves whatever walks the record. The
 * visitor decides what happens to the value. The index table in indexes.cpp names fields such as
 * accountId by the same text, so a renamed key has to change in both places.
 */
#pragma once
// Accounts, their group links and the directory account source: the gateway
// checks them at login, the admin program writes them.
#include <string>

#include "lib/record/record.h"

namespace tv::model {

using tv::record::ObjectId;
using tv::record::Time;

// Account status: only active accounts may sign in.
inline constexpr int64_t kAccountActive = 1;
inline constexpr int64_t kAccountFrozen = 2;

// A default Account has Status 0, neither active nor frozen, so Status must be set before the
// account can sign in.
struct Account {
  ObjectId Id;
  std::string Name, RealName, Phone, Email, Source, BaseDN, Password;
  Time ExpireTime;
  int64_t Status = 0;
  Time CreateTime, UpdateTime;

  // R is deduced, so const and mutable records share this list; a member left out here would not
  // reach the visitor.
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Text("realName", r.RealName);
    v.Text("phone", r.Phone);
    v.Text("email", r.Email);
    v.Text("source", r.Source);
    v.Text("baseDN", r.BaseDN);
    v.Text("password", r.Password);
    v.Date("expireTime", r.ExpireTime);
    v.Int("status", r.Status);
    v.Date("createTime", r.CreateTime);
    v.Date("updateTime", r.UpdateTime);
  }
};

// The shared unique index on accountId limits an account to one group link.
struct AccountGroup {
  ObjectId Id;
  std::string AccountId, GroupId;
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("accountId", r.AccountId);
    v.Text("groupId", r.GroupId);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

struct AccountSource {
  ObjectId Id;
  std::string LdapUrl, LdapUserName, LdapPassword, LdapBaseDn, LdapFilter, LdapAttributeMap, Cron;
  bool Enable = false;
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("ldapUrl", r.LdapUrl);
    v.Text("ldapUserName", r.LdapUserName);
    v.Text("ldapPassword", r.LdapPassword);
    v.Text("ldapBaseDn", r.LdapBaseDn);
    v.Text("ldapFilter", r.LdapFilter);
    v.Text("ldapAttributeMap", r.LdapAttributeMap);
    v.Text("cron", r.Cron);
    v.Bool("enable", r.Enable);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

}  // namespace tv::model
