#pragma once
// The installation's relay record: the relay server, the installation's
// identity there and its port mappings.
#include <string>
#include <vector>

namespace tadmin::model::zel {

// One port mapping.
struct Proxy {
  std::string Name;
  std::string Type;
  std::string LocalIp;
  int LocalPort = 0;
  int RemotePort = 0;
  int Weight = 0;     // share of MaxBandwidth
  int BindWidth = 0;  // KB per second; set by the renderer when MaxBandwidth is above 0

  bool operator==(const Proxy&) const = default;
};

struct ClientConfig {
  std::string ServerAddr;
  int ServerPort = 0;
  std::string ProductCode;  // the tunnel's user
  std::string Token;        // sent as the login metadata "token"
  int MaxBandwidth = 0;     // KB per second shared by all mappings; 0 or less: no split
  std::vector<Proxy> Proxies;

  bool operator==(const ClientConfig&) const = default;
};

}  // namespace tadmin::model::zel
