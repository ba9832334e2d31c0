#pragma once
// Device authorisations, the own client's login log, and the field maps the
// gateway upserts into device records.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/record/record.h"

namespace tvpn::internal::model {

using tv::record::ObjectId;
using tv::record::Time;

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

// The "$set" part of an upsert: database key to value, in the caller's order.
// Integers are stored as 32-bit values when they fit.
using FieldValue = std::variant<std::string, bool, int64_t, Time>;
using FieldMap = std::vector<std::pair<std::string, FieldValue>>;

}  // namespace tvpn::internal::model
