#pragma once
// A live tunnel as the gateway's internal admin API lists it, passed on to
// the console unchanged; members the record does not name (the gateway's
// deviceCode) are dropped.
#include <string>

#include "lib/record/record.h"

namespace tadmin::model::vpn {

using tv::record::Time;

struct Session {
  std::string Token;
  std::string AccountId;
  std::string GroupId;  // the gateway never sends it
  std::string MacAddr;
  bool UniqueMac = false;
  std::string Ip;
  std::string RemoteAddr;
  std::string TunName;
  int64_t Mtu = 0;
  std::string OSName;
  std::string ClientName;
  std::string ClientVersion;
  std::string BandwidthUp, BandwidthDown, BandwidthUpAll, BandwidthDownAll;
  Time UpdateTime, OnlineTime;
  std::string MachineKey;
  Time CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("token", r.Token);
    v.Text("accountId", r.AccountId);
    v.Text("groupId", r.GroupId);
    v.Text("macAddr", r.MacAddr);
    v.Bool("uniqueMac", r.UniqueMac);
    v.Text("ip", r.Ip);
    v.Text("remoteAddr", r.RemoteAddr);
    v.Text("tunName", r.TunName);
    v.Int("mtu", r.Mtu);
    v.Text("osName", r.OSName);
    v.Text("clientName", r.ClientName);
    v.Text("clientVersion", r.ClientVersion);
    v.Text("bandwidthUp", r.BandwidthUp);
    v.Text("bandwidthDown", r.BandwidthDown);
    v.Text("bandwidthUpAll", r.BandwidthUpAll);
    v.Text("bandwidthDownAll", r.BandwidthDownAll);
    v.Date("updateTime", r.UpdateTime);
    v.Date("onlineTime", r.OnlineTime);
    v.Text("machineKey", r.MachineKey);
    v.Date("createTime", r.CreateTime);
  }
};

}  // namespace tadmin::model::vpn
