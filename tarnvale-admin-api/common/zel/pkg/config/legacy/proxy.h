#pragma once
// Proxy and visitor sections of the older layout. A section is a proxy
// unless its role is "visitor"; its name is the section name. Sections
// named "range:<name>" become one proxy per port pair, <name>_0, <name>_1...
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/config/legacy/ini_file.h"
#include "tarnvale-admin-api/common/zel/pkg/config/types/bandwidth_quantity.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::config::legacy {

struct LocalSvrConf {
  std::string LocalIP;
  int LocalPort = 0;
  std::string Plugin;
  StringMap PluginParams;  // the plugin_ keys, named in full

  template <class S, class V>
  static void IniFields(S& s, V& v) {
    v("local_ip", s.LocalIP);
    v("local_port", s.LocalPort);
    v("plugin", s.Plugin);
  }
};

struct HealthCheckConf {
  std::string HealthCheckType;
  int HealthCheckTimeoutS = 0;
  int HealthCheckMaxFailed = 0;
  int HealthCheckIntervalS = 0;
  std::string HealthCheckURL;

  template <class S, class V>
  static void IniFields(S& s, V& v) {
    v("health_check_type", s.HealthCheckType);
    v("health_check_timeout_s", s.HealthCheckTimeoutS);
    v("health_check_max_failed", s.HealthCheckMaxFailed);
    v("health_check_interval_s", s.HealthCheckIntervalS);
    v("health_check_url", s.HealthCheckURL);
  }
};

struct BaseProxyConf {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string Group;
  std::string GroupKey;
  std::string ProxyProtocolVersion;
  types::BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;
  StringMap Metas;
  LocalSvrConf LocalSvr;
  HealthCheckConf HealthCheck;

  template <class S, class V>
  static void IniFields(S& s, V& v) {
    v("use_encryption", s.UseEncryption);
    v("use_compression", s.UseCompression);
    v("group", s.Group);
    v("group_key", s.GroupKey);
    v("proxy_protocol_version", s.ProxyProtocolVersion);
    v("bandwidth_limit_mode", s.BandwidthLimitMode);
    LocalSvrConf::IniFields(s.LocalSvr, v);
    HealthCheckConf::IniFields(s.HealthCheck, v);
  }
};

// Every kind in one record; only the keys of ProxyType are read.
struct ProxyConf : BaseProxyConf {
  int RemotePort = 0;                      // tcp, udp
  std::vector<std::string> CustomDomains;  // http, https, tcpmux
  std::string SubDomain;                   // http, https, tcpmux
  std::vector<std::string> Locations;      // http
  std::string HTTPUser;                    // http, tcpmux
  std::string HTTPPwd;                     // http, tcpmux
  std::string HostHeaderRewrite;           // http
  StringMap Headers;                       // http: the header_ keys
  std::string RouteByHTTPUser;             // http, tcpmux
  std::string Multiplexer;                 // tcpmux
  std::string Role;                        // stcp, xtcp, sudp
  std::string Sk;                          // stcp, xtcp, sudp
  std::vector<std::string> AllowUsers;     // stcp, xtcp, sudp

  template <class S, class V>
  static void IniFields(S& s, V& v) {
    BaseProxyConf::IniFields(s, v);
    const std::string& t = s.ProxyType;
    if (t == "tcp" || t == "udp") v("remote_port", s.RemotePort);
    if (t == "http" || t == "https" || t == "tcpmux") {
      v("custom_domains", s.CustomDomains);
      v("subdomain", s.SubDomain);
    }
    if (t == "http" || t == "tcpmux") {
      v("http_user", s.HTTPUser);
      v("http_pwd", s.HTTPPwd);
      v("route_by_http_user", s.RouteByHTTPUser);
    }
    if (t == "http") {
      v("locations", s.Locations);
      v("host_header_rewrite", s.HostHeaderRewrite);
    }
    if (t == "tcpmux") v("multiplexer", s.Multiplexer);
    if (t == "stcp" || t == "xtcp" || t == "sudp") {
      v("role", s.Role);
      v("sk", s.Sk);
      v("allow_users", s.AllowUsers);
    }
  }
};

struct BaseVisitorConf {
  std::string ProxyName;
  std::string ProxyType;
  bool UseEncryption = false;
  bool UseCompression = false;
  std::string Role;
  std::string Sk;
  std::string ServerUser;
  std::string ServerName;
  std::string BindAddr;
  int BindPort = 0;

  template <class S, class V>
  static void IniFields(S& s, V& v) {
    v("use_encryption", s.UseEncryption);
    v("use_compression", s.UseCompression);
    v("role", s.Role);
    v("sk", s.Sk);
    v("server_user", s.ServerUser);
    v("server_name", s.ServerName);
    v("bind_addr", s.BindAddr);
    v("bind_port", s.BindPort);
  }
};

// stcp, sudp and xtcp visitors; the rest is read for xtcp only.
struct VisitorConf : BaseVisitorConf {
  std::string Protocol;
  bool KeepTunnelOpen = false;
  int MaxRetriesAnHour = 0;
  int MinRetryInterval = 0;
  std::string FallbackTo;
  int FallbackTimeoutMs = 0;

  template <class S, class V>
  static void IniFields(S& s, V& v) {
    BaseVisitorConf::IniFields(s, v);
    if (s.ProxyType != "xtcp") return;
    v("protocol", s.Protocol);
    v("keep_tunnel_open", s.KeepTunnelOpen);
    v("max_retries_an_hour", s.MaxRetriesAnHour);
    v("min_retry_interval", s.MinRetryInterval);
    v("fallback_to", s.FallbackTo);
    v("fallback_timeout_ms", s.FallbackTimeoutMs);
  }
};

// Keyed by the user prefix and the section name.
using ProxyConfMap = std::map<std::string, ProxyConf>;
using VisitorConfMap = std::map<std::string, VisitorConf>;

struct ProxyAndVisitorConfs {
  ProxyConfMap proxies;
  VisitorConfMap visitors;
};

util::errors::Result<ProxyConf> NewProxyConfFromIni(const IniFile& file, const IniFile::Section& section);
util::errors::Result<VisitorConf> NewVisitorConfFromIni(const IniFile& file, const IniFile::Section& section);

// Expands the range sections, then reads every section but DEFAULT and
// common; with a start list, only the sections it names.
util::errors::Result<ProxyAndVisitorConfs> LoadAllProxyConfsFromIni(const std::string& prefix, std::string_view text,
                                                                   const std::vector<std::string>& start);

}  // namespace tadmin::common::zel::pkg::config::legacy
