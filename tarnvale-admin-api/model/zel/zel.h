#pragma once
// The installation's relay record: the relay server, the installation's
// identity there and its port mappings; and the rows of the mapping list
// the relay management service answers.
#include <string>
#include <vector>

namespace tadmin::model::zel {

// One port mapping.
struct Proxy {
  std::string Id;           // the mapping at the relay management service
  std::string ProductCode;  // the owning installation
  std::string Name;
  std::string Type;
  std::string LocalIp;
  int LocalPort = 0;
  int RemotePort = 0;
  int Weight = 0;     // share of MaxBandwidth
  int BindWidth = 0;  // KB per second; set by the renderer when MaxBandwidth is above 0

  bool operator==(const Proxy&) const = default;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("id", r.Id, {.omit_empty = true});
    v.Text("productCode", r.ProductCode);
    v.Text("name", r.Name);
    v.Text("type", r.Type);
    v.Text("localIp", r.LocalIp);
    v.Small("localPort", r.LocalPort);
    v.Small("weight", r.Weight);
    v.Small("bindWidth", r.BindWidth);
    v.Small("remotePort", r.RemotePort);
  }
};

struct ClientConfig {
  std::string Id;
  std::string ServerAddr;
  int ServerPort = 0;
  std::string ProductCode;  // the tunnel's user
  std::string Token;        // sent as the login metadata "token"
  int MaxBandwidth = 0;     // KB per second shared by all mappings; 0 or less: no split
  std::vector<Proxy> Proxies;

  bool operator==(const ClientConfig&) const = default;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("id", r.Id, {.omit_empty = true});
    v.Text("serverAddr", r.ServerAddr);
    v.Small("serverPort", r.ServerPort);
    v.Text("productCode", r.ProductCode);
    v.Small("maxBandwidth", r.MaxBandwidth);
    v.DocList("proxies", r.Proxies);
    v.Text("token", r.Token);
  }
};

// A row of the mapping list, passed to the console as the service gave it.
// Times stay the RFC 3339 texts the service sent (zone offset included); an
// absent one is the zero time.
struct ZelProxyResponse {
  std::string Id, Name, Type, LocalIp;
  int LocalPort = 0;
  std::string ServerAddr;
  int RemotePort = 0;
  std::string ExpireTime;
  std::string Desc, CreateBy, UpdateBy;
  std::string UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("id", r.Id);
    v.Text("name", r.Name);
    v.Text("type", r.Type);
    v.Text("localIp", r.LocalIp);
    v.Small("localPort", r.LocalPort);
    v.Text("serverAddr", r.ServerAddr);
    v.Small("remotePort", r.RemotePort);
    v.Text("expireTime", r.ExpireTime);
    v.Text("desc", r.Desc);
    v.Text("createBy", r.CreateBy);
    v.Text("updateBy", r.UpdateBy);
    v.Text("updateTime", r.UpdateTime);
    v.Text("createTime", r.CreateTime);
  }
};

}  // namespace tadmin::model::zel
