#pragma once
// One row of the gateway's online list: a session with a live tunnel, as
// the gateway's internal admin API answers it and the admin program passes
// it on to the console.
#include <cstdint>
#include <string>

#include "lib/model/program.h"
#include "lib/record/record.h"

namespace tv::model {

// The gateway answers deviceCode; the admin program drops it and answers
// groupId after accountId, which the gateway never sends (it reads empty).
template <Program P>
struct OnlineSessionOf {
  std::string Token, AccountId, GroupId, MacAddr;
  bool UniqueMac = false;
  std::string Ip, RemoteAddr, TunName;
  int64_t Mtu = 0;
  std::string OSName, ClientName, ClientVersion, DeviceCode;
  std::string BandwidthUp, BandwidthDown, BandwidthUpAll, BandwidthDownAll;
  tv::record::Time UpdateTime, OnlineTime;
  std::string MachineKey;
  tv::record::Time CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    constexpr bool gateway = P == Program::kGateway;
    v.Text("token", r.Token);
    v.Text("accountId", r.AccountId);
    if constexpr (!gateway) v.Text("groupId", r.GroupId);
    v.Text("macAddr", r.MacAddr);
    v.Bool("uniqueMac", r.UniqueMac);
    v.Text("ip", r.Ip);
    v.Text("remoteAddr", r.RemoteAddr);
    v.Text("tunName", r.TunName);
    v.Int("mtu", r.Mtu);
    v.Text("osName", r.OSName);
    v.Text("clientName", r.ClientName);
    v.Text("clientVersion", r.ClientVersion);
    if constexpr (gateway) v.Text("deviceCode", r.DeviceCode);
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

}  // namespace tv::model
