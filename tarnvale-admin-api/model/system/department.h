#pragma once
// Departments (System_Department); deleting one sets its status to 0.
#include <string>

#include "lib/record/record.h"

namespace tadmin::model::system {

using tv::record::ObjectId;
using tv::record::Time;

struct Department {
  ObjectId Id;
  std::string Name;
  std::string CreateBy, UpdateBy;
  int64_t Status = 0;    // 1 live, 0 deleted
  std::string ParentId;  // empty for a root department
  std::string Desc;
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Text("createBy", r.CreateBy);
    v.Text("updateBy", r.UpdateBy);
    v.Int("status", r.Status);
    v.Text("parentId", r.ParentId);
    v.Text("desc", r.Desc);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

}  // namespace tadmin::model::system
