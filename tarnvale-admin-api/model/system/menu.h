#pragma once
// Console menu entries and button permissions (System_Menu).
#include <string>
#include <vector>

#include "lib/record/record.h"

namespace tadmin::model::system {

using tv::record::ObjectId;
using tv::record::Time;

struct MenuMeta {
  bool KeepAlive = false;
  bool InternalOrExternal = false;
  std::string ComponentName;  // the last element of the component path
  std::string Title;
  std::string Icon;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Bool("keepAlive", r.KeepAlive);
    v.Bool("internalOrExternal", r.InternalOrExternal);
    v.Text("componentName", r.ComponentName);
    v.Text("title", r.Title);
    v.Text("icon", r.Icon);
  }
};

inline constexpr int64_t kMenuTop = 0;
inline constexpr int64_t kMenuSub = 1;
inline constexpr int64_t kMenuButton = 2;

struct Menu {
  ObjectId Id;
  std::string Name;       // route name, unique; a button's permission code
  std::string Path;
  std::string Component;  // page of the console; also the key of data-permission rules
  bool Inner = false;     // built-in: not deletable
  bool Hidden = false;
  bool Online = false;
  bool Route = false;
  bool AlwaysShow = false;
  std::string Redirect;
  std::string ParentId;   // empty for a top-level entry
  MenuMeta Meta;
  double SortNo = 0;
  int64_t PageSize = 0;
  int64_t MenuType = kMenuTop;
  std::string Perms;
  int64_t PermsType = 0;
  int64_t PermsStatus = 0;
  int64_t RuleFlag = 0;   // 1 while a data-permission rule exists for the entry
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Text("path", r.Path);
    v.Text("component", r.Component);
    v.Bool("inner", r.Inner);
    v.Bool("hidden", r.Hidden);
    v.Bool("online", r.Online);
    v.Bool("route", r.Route);
    v.Bool("alwaysShow", r.AlwaysShow);
    v.Text("redirect", r.Redirect);
    v.Text("parentId", r.ParentId);
    v.Doc("meta", r.Meta);
    v.Double("sortNo", r.SortNo);
    v.Int("pageSize", r.PageSize);
    v.Int("menuType", r.MenuType);
    v.Text("perms", r.Perms);
    v.Int("permsType", r.PermsType);
    v.Int("permsStatus", r.PermsStatus);
    v.Int("ruleFlag", r.RuleFlag);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

// A menu with its sub-entries, for the console's trees; never stored.
struct MenuTree {
  Menu Entry;
  std::vector<MenuTree> Children;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    Menu::Fields(v, r.Entry);
    v.DocList("children", r.Children, {.omit_empty = true});
  }
};

}  // namespace tadmin::model::system
