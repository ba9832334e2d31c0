#pragma once
// Access policies with their DNS servers, split routes and access list: the
// admin program writes them, the gateway applies them at tunnel set-up.
#include <string>
#include <vector>

#include "lib/record/record.h"

namespace tv::model {

using tv::record::ObjectId;
using tv::record::Time;

struct DNS {
  std::string Ip, Desc;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("ip", r.Ip);
    v.Text("desc", r.Desc);
  }
};

struct Route {
  std::string IpNet, Desc;  // CIDR network or a domain name
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("ipNet", r.IpNet);
    v.Text("desc", r.Desc);
  }
};

struct AclRule {
  std::string IpNet;
  int64_t Port = 0;    // 0: any port
  std::string Action;  // only "allow" permits
  std::string Desc;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("ipNet", r.IpNet);
    v.Int("port", r.Port);
    v.Text("action", r.Action);
    v.Text("desc", r.Desc);
  }
};

struct Policy {
  ObjectId Id;
  std::string Name, Desc, Type, SourceId;  // Type: "default", "group" or "account"
  std::vector<DNS> ClientDNS;
  std::vector<Route> RouteInclude, RouteExclude;
  std::vector<AclRule> Acl;
  int64_t Bandwidth = 0;  // bytes per second towards the client; <= 0 unlimited
  bool Enable = false, SecurityMode = false;
  Time CreateTime, UpdateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Text("desc", r.Desc);
    v.Text("type", r.Type);
    v.Text("sourceId", r.SourceId);
    v.DocList("clientDNS", r.ClientDNS);
    v.DocList("routeInclude", r.RouteInclude);
    v.DocList("routeExclude", r.RouteExclude);
    v.DocList("acl", r.Acl);
    v.Int("bandwidth", r.Bandwidth);
    v.Bool("enable", r.Enable);
    v.Bool("securityMode", r.SecurityMode);
    v.Date("createTime", r.CreateTime);
    v.Date("updateTime", r.UpdateTime);
  }
};

}  // namespace tv::model
