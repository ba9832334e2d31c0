#pragma once
// The access audit log and the connection log, written by the gateway and
// listed by the admin program.
#include <cstdint>
#include <string>

#include "lib/model/program.h"
#include "lib/record/record.h"

namespace tv::model {

using tv::record::ObjectId;
using tv::record::Time;

struct AccessLog {
  ObjectId Id;
  std::string AccountId;
  uint8_t Protocol = 0;
  std::string SrcIp;
  uint16_t SrcPort = 0;
  std::string DstIp;
  uint16_t DstPort = 0;
  uint8_t AccessProto = 0;  // 1 UDP, 2 TCP, 3 TLS, 4 HTTP
  std::string Info;
  Time CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("accountId", r.AccountId);
    v.Small("protocol", r.Protocol);
    v.Text("srcIp", r.SrcIp);
    v.Small("srcPort", r.SrcPort);
    v.Text("dstIp", r.DstIp);
    v.Small("dstPort", r.DstPort);
    v.Small("accessProto", r.AccessProto);
    v.Text("info", r.Info);
    v.Date("createTime", r.CreateTime);
  }
};

// VPN_ActiveLog. The gateway writes deviceCode; the admin program lists the
// records without it and with groupName and groupId, which nothing writes
// (they read empty).
template <Program P>
struct ActiveLogOf {
  ObjectId Id;
  std::string AccountName, GroupName, AccountId, GroupId, IpAddr, RemoteAddr, OsName, ClientName, ClientVersion,
      DeviceType, PlatformVersion, DeviceCode;
  int64_t Status = 0;  // 0 refused, 1 accepted, 2 connected, 3 closed
  std::string Info;
  Time CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    constexpr bool gateway = P == Program::kGateway;
    v.Id(r.Id);
    v.Text("accountName", r.AccountName);
    if constexpr (!gateway) v.Text("groupName", r.GroupName);
    v.Text("accountId", r.AccountId);
    if constexpr (!gateway) v.Text("groupId", r.GroupId);
    v.Text("ipAddr", r.IpAddr);
    v.Text("remoteAddr", r.RemoteAddr);
    v.Text("osName", r.OsName);
    v.Text("clientName", r.ClientName);
    v.Text("clientVersion", r.ClientVersion);
    v.Text("deviceType", r.DeviceType);
    v.Text("platformVersion", r.PlatformVersion);
    if constexpr (gateway) v.Text("deviceCode", r.DeviceCode);
    v.Int("status", r.Status);
    v.Text("info", r.Info);
    v.Date("createTime", r.CreateTime);
  }
};

inline constexpr int64_t ActiveStatusRefused = 0;
inline constexpr int64_t ActiveStatusLogin = 1;
inline constexpr int64_t ActiveStatusConnected = 2;
inline constexpr int64_t ActiveStatusClosed = 3;

}  // namespace tv::model
