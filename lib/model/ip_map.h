#pragma once
// The address map: which tunnel address went to which client last. The
// gateway writes it; the admin program sets the keep flag and removes rows.
#include <string>

#include "lib/record/record.h"

namespace tv::model {

using tv::record::ObjectId;
using tv::record::Time;

struct IpMap {
  ObjectId Id;
  std::string IpAddr, MacAddr;
  bool UniqueMac = false;
  std::string OsName, ClientName, ClientVersion, AccountId;
  bool Keep = false;
  std::string Desc;
  Time UpdateTime, AllocateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("ipAddr", r.IpAddr);
    v.Text("macAddr", r.MacAddr);
    v.Bool("uniqueMac", r.UniqueMac);
    v.Text("osName", r.OsName);
    v.Text("clientName", r.ClientName);
    v.Text("clientVersion", r.ClientVersion);
    v.Text("accountId", r.AccountId);
    v.Bool("keep", r.Keep);
    v.Text("desc", r.Desc);
    v.Date("updateTime", r.UpdateTime);
    v.Date("allocateTime", r.AllocateTime);
  }
};

}  // namespace tv::model
