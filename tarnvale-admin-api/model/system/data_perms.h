#pragma once
// Data-permission rules, one per menu (System_DataPerms).
#include <string>

#include "lib/record/record.h"

namespace tadmin::model::system {

using tv::record::ObjectId;
using tv::record::Time;

struct DataPerms {
  ObjectId Id;
  std::string MenuId;  // unique
  std::string Name;
  std::string Field;   // the record field the rule restricts
  std::string Value;   // JSON text of the query value for that field
  int64_t Status = 0;  // 1 in force
  std::string CreateBy, UpdateBy;
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("menuId", r.MenuId);
    v.Text("name", r.Name);
    v.Text("field", r.Field);
    v.Text("value", r.Value);
    v.Int("status", r.Status);
    v.Text("createBy", r.CreateBy);
    v.Text("updateBy", r.UpdateBy);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

}  // namespace tadmin::model::system
