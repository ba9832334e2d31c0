#pragma once
// Account groups (Identity_Group): the admin program's own record; accounts
// and group policies refer to a group by its 24-character id.
#include <string>

#include "lib/record/record.h"

namespace tadmin::model::identity {

using tv::record::ObjectId;
using tv::record::Time;

struct Group {
  ObjectId Id;
  std::string Name;  // unique
  std::string Desc;
  Time CreateTime, UpdateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Text("desc", r.Desc);
    v.Date("createTime", r.CreateTime);
    v.Date("updateTime", r.UpdateTime);
  }
};

}  // namespace tadmin::model::identity
