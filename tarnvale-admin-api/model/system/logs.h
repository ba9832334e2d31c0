#pragma once
// Console sign-in attempts (System_LoginLog) and requests of changing
// routes (System_OperateLog).
#include <string>

#include "lib/record/record.h"

namespace tadmin::model::system {

using tv::record::ObjectId;
using tv::record::Time;

struct LoginLog {
  ObjectId Id;
  std::string UserName;
  std::string ClientIp;
  std::string Message;
  bool Success = false;
  Time CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("userName", r.UserName);
    v.Text("clientIp", r.ClientIp);
    v.Text("message", r.Message);
    v.Bool("success", r.Success);
    v.Date("createTime", r.CreateTime);
  }
};

struct OperateLog {
  ObjectId Id;
  std::string UserId;
  std::string ClientIp;
  std::string Content;  // the route's operation text
  std::string Method;
  std::string Param;    // the request body, secret members masked
  std::string Url;
  int64_t CostTime = 0;  // milliseconds, always stored as a 64-bit integer
  Time CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id, {.json = "_id"});
    v.Text("userId", r.UserId);
    v.Text("clientIp", r.ClientIp);
    v.Text("content", r.Content);
    v.Text("method", r.Method);
    v.Text("param", r.Param);
    v.Text("url", r.Url);
    v.Long("costTime", r.CostTime);
    v.Date("createTime", r.CreateTime);
  }
};

}  // namespace tadmin::model::system
