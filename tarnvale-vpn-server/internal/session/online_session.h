#pragma once
// One row of the online list: a session with a live tunnel.
#include <cstdint>
#include <string>

#include "lib/record/record.h"

namespace tvpn::internal::session {

struct OnlineSession {
  std::string Token, AccountId, MacAddr;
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
    v.Text("token", r.Token);
    v.Text("accountId", r.AccountId);
    v.Text("macAddr", r.MacAddr);
    v.Bool("uniqueMac", r.UniqueMac);
    v.Text("ip", r.Ip);
    v.Text("remoteAddr", r.RemoteAddr);
    v.Text("tunName", r.TunName);
    v.Int("mtu", r.Mtu);
    v.Text("osName", r.OSName);
    v.Text("clientName", r.ClientName);
    v.Text("clientVersion", r.ClientVersion);
    v.Text("deviceCode", r.DeviceCode);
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

}  // namespace tvpn::internal::session
