/*
 * Describes three record types whose Fields templates pass each member with its key to a visitor.
 * Device and AccountDeviceAuth carry the same descriptive keys, so an authorisation holds its own
 * copy of the device details and shares deviceCode with the device. LoginLog stands apart and
 * refers to the account by accountName, not by an id.
 */
#pragma once
// Client devices, the per-account device authorisations and the own
// client's login log: written by the gateway, read and switched by the
// admin program.
#include <string>

#include "lib/record/record.h"

namespace tv::model {

using tv::record::ObjectId;
using tv::record::Time;

// The shared index on deviceCode is unique, so a device code has at most one document here.
struct Device {
  ObjectId Id;
  std::string DeviceCode, Hostname, Os, KernelVersion, KernelArch, Platform, PlatformFamily, PlatformVersion;
  bool Online = false;
  std::string LastLoginAccountId;
  Time HeartbeatTime, UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("deviceCode", r.DeviceCode);
    v.Text("hostname", r.Hostname);
    v.Text("os", r.Os);
    v.Text("kernelVersion", r.KernelVersion);
    v.Text("kernelArch", r.KernelArch);
    v.Text("platform", r.Platform);
    v.Text("platformFamily", r.PlatformFamily);
    v.Text("platformVersion", r.PlatformVersion);
    v.Bool("online", r.Online);
    v.Text("lastLoginAccountId", r.LastLoginAccountId);
    v.Date("heartbeatTime", r.HeartbeatTime);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

// Values for AccountDeviceAuth::Status. Blocked equals that member's default of 0, so a record
// starts out blocked unless Status is set.
inline constexpr int64_t kDeviceAllowed = 1;
inline constexpr int64_t kDeviceBlocked = 0;

// The shared indexes on accountId and deviceCode are not unique, so they allow several records for
// the same account and device; they cannot be relied on to reject a duplicate pair.
struct AccountDeviceAuth {
  ObjectId Id;
  std::string AccountId, DeviceCode, Hostname, Os, KernelVersion, KernelArch, Platform, PlatformFamily,
      PlatformVersion;
  int64_t Status = 0;
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("accountId", r.AccountId);
    v.Text("deviceCode", r.DeviceCode);
    v.Text("hostname", r.Hostname);
    v.Text("os", r.Os);
    v.Text("kernelVersion", r.KernelVersion);
    v.Text("kernelArch", r.KernelArch);
    v.Text("platform", r.Platform);
    v.Text("platformFamily", r.PlatformFamily);
    v.Text("platformVersion", r.PlatformVersion);
    v.Int("status", r.Status);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

struct LoginLog {
  ObjectId Id;
  std::string AccountName, Phone, DeviceCode, ClientIp, Message;
  bool Success = false;
  std::string Method;  // "account" or "auto"
  Time CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    // This id passes a json option, unlike the other records in the model headers, which call Id
    // with the member alone.
    v.Id(r.Id, {.json = "_id"});
    v.Text("accountName", r.AccountName);
    v.Text("phone", r.Phone);
    v.Text("deviceCode", r.DeviceCode);
    v.Text("clientIp", r.ClientIp);
    v.Text("message", r.Message);
    v.Bool("success", r.Success);
    v.Text("method", r.Method);
    v.Date("createTime", r.CreateTime);
  }
};

}  // namespace tv::model
