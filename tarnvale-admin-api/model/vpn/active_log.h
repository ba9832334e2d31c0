#pragma once
// The connection log as the console reads it: the shared record's fields
// with the group's name and id, which nothing writes, and without the
// gateway's device code.
#include <string>

#include "lib/record/record.h"

namespace tadmin::model::vpn {

using tv::record::ObjectId;
using tv::record::Time;

struct ActiveLog {
  ObjectId Id;
  std::string AccountName, GroupName, AccountId, GroupId, IpAddr, RemoteAddr, OsName, ClientName, ClientVersion,
      DeviceType, PlatformVersion;
  int64_t Status = 0;  // 0 sign-in failed, 1 signed in, 2 tunnel connected, 3 tunnel closed
  std::string Info;
  Time CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("accountName", r.AccountName);
    v.Text("groupName", r.GroupName);
    v.Text("accountId", r.AccountId);
    v.Text("groupId", r.GroupId);
    v.Text("ipAddr", r.IpAddr);
    v.Text("remoteAddr", r.RemoteAddr);
    v.Text("osName", r.OsName);
    v.Text("clientName", r.ClientName);
    v.Text("clientVersion", r.ClientVersion);
    v.Text("deviceType", r.DeviceType);
    v.Text("platformVersion", r.PlatformVersion);
    v.Int("status", r.Status);
    v.Text("info", r.Info);
    v.Date("createTime", r.CreateTime);
  }
};

}  // namespace tadmin::model::vpn
