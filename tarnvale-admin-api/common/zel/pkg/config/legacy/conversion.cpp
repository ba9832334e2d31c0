/*
 * Rebuilds legacy client, proxy and visitor records as records of the current model. Proxies and
 * visitors follow the same path: a factory picks the object by type name, the shared base is
 * copied in, and a dynamic_cast finds the kind whose own settings remain to be copied. A proxy's
 * base also carries its plugin, whose loose string parameters become typed options. Values are
 * copied without being checked, and the source records are left unchanged.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/legacy/conversion.h"

#include <algorithm>

namespace tadmin::common::zel::pkg::config::legacy {

namespace {

// A missing parameter and one set to nothing both come back as an empty string, so the callers
// cannot tell the two apart.
std::string Param(const StringMap& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Shared by the three plugin types that take a local address, a host rewrite and request headers,
// so that they read the same parameter names.
template <class T>
void FillTerminatingPlugin(T& o, const StringMap& params) {
  o.LocalAddr = Param(params, "plugin_local_addr");
  o.HostHeaderRewrite = Param(params, "plugin_host_header_rewrite");
  o.RequestHeaders.Set = transformHeadersFromPluginParams(params);
  // Decided at compile time, which lets the template also accept an options type without a CrtPath
  // member. A type that has CrtPath must have KeyPath too.
  if constexpr (requires { o.CrtPath; }) {
    o.CrtPath = Param(params, "plugin_crt_path");
    o.KeyPath = Param(params, "plugin_key_path");
  }
}

// The plugin types whose parameters become options; any other type keeps
// its name and no options, and fails when the proxy starts.
constexpr std::string_view kPluginsWithOptions[] = {
    v1::kPluginSocks5,     v1::kPluginHTTPProxy,  v1::kPluginHTTP2HTTPS,       v1::kPluginHTTPS2HTTP,
    v1::kPluginHTTPS2HTTPS, v1::kPluginStaticFile, v1::kPluginUnixDomainSocket,
};

// The options carry the plugin type, as the same plugin read from the
// current layout does.
v1::TypedClientPluginOptions ConvertPlugin(const LocalSvrConf& c) {
  v1::TypedClientPluginOptions out;
  out.Type = c.Plugin;
  // An unlisted name returns before the factory is asked. A new plugin with options therefore
  // needs both an entry in the list and a branch below, or its parameters are lost.
  if (std::find(std::begin(kPluginsWithOptions), std::end(kPluginsWithOptions), c.Plugin) ==
      std::end(kPluginsWithOptions)) {
    return out;
  }
  // The options object has to exist before the chain below, which finds out its type through As
  // and fills it in place.
  out.Options = v1::NewClientPluginOptionsByType(c.Plugin);
  const StringMap& params = c.PluginParams;
  if (auto* o = out.As<v1::Socks5PluginOptions>()) {
    o->Username = Param(params, "plugin_user");
    o->Password = Param(params, "plugin_passwd");
  } else if (auto* o = out.As<v1::HTTPProxyPluginOptions>()) {
    o->HTTPUser = Param(params, "plugin_http_user");
    o->HTTPPassword = Param(params, "plugin_http_passwd");
  } else if (auto* o = out.As<v1::HTTP2HTTPSPluginOptions>()) {
    FillTerminatingPlugin(*o, params);
  } else if (auto* o = out.As<v1::HTTPS2HTTPPluginOptions>()) {
    FillTerminatingPlugin(*o, params);
  } else if (auto* o = out.As<v1::HTTPS2HTTPSPluginOptions>()) {
    FillTerminatingPlugin(*o, params);
  } else if (auto* o = out.As<v1::StaticFilePluginOptions>()) {
    o->LocalPath = Param(params, "plugin_local_path");
    o->StripPrefix = Param(params, "plugin_strip_prefix");
    o->HTTPUser = Param(params, "plugin_http_user");
    o->HTTPPassword = Param(params, "plugin_http_passwd");
  } else if (auto* o = out.As<v1::UnixDomainSocketPluginOptions>()) {
    o->UnixPath = Param(params, "plugin_unix_path");
  }
  return out;
}

}  // namespace

// Copies values as they stand, valid or not. Validate works on the legacy record and is not called
// here, so any check has to be made before converting.
v1::ClientCommonConfig Convert_ClientCommonConf_To_v1(const ClientCommonConf& c) {
  v1::ClientCommonConfig out;
  out.User = c.User;
  out.Auth.Method = c.AuthenticationMethod;
  // The two legacy switches become entries in a list. The strings must match the scope names the
  // auth setters look for, since those are compared exactly.
  if (c.AuthenticateHeartBeats) out.Auth.AdditionalScopes.push_back("HeartBeats");
  if (c.AuthenticateNewWorkConns) out.Auth.AdditionalScopes.push_back("NewWorkConns");
  out.Auth.Token = c.Token;
  out.Auth.OIDC.ClientID = c.OidcClientID;
  out.Auth.OIDC.ClientSecret = c.OidcClientSecret;
  out.Auth.OIDC.Audience = c.OidcAudience;
  out.Auth.OIDC.Scope = c.OidcScope;
  out.Auth.OIDC.TokenEndpointURL = c.OidcTokenEndpointURL;
  out.Auth.OIDC.AdditionalEndpointParams = c.OidcAdditionalEndpointParams;

  out.ServerAddr = c.ServerAddr;
  out.ServerPort = c.ServerPort;
  out.NatHoleSTUNServer = c.NatHoleSTUNServer;
  out.DNSServer = c.DNSServer;
  out.LoginFailExit = c.LoginFailExit;
  out.Start = c.Start;

  out.Log.To = c.LogFile;
  out.Log.Level = c.LogLevel;
  out.Log.MaxDays = c.LogMaxDays;
  out.Log.DisablePrintColor = c.DisableLogColor;

  out.WebServer.Addr = c.AdminAddr;
  out.WebServer.Port = c.AdminPort;
  out.WebServer.User = c.AdminUser;
  out.WebServer.Password = c.AdminPwd;
  out.WebServer.AssetsDir = c.AssetsDir;
  out.WebServer.PprofEnable = c.PprofEnable;

  auto& t = out.Transport;
  t.Protocol = c.Protocol;
  t.DialServerTimeout = c.DialServerTimeout;
  t.DialServerKeepAlive = c.DialServerKeepAlive;
  t.ConnectServerLocalIP = c.ConnectServerLocalIP;
  t.ProxyURL = c.HTTPProxy;
  t.PoolCount = c.PoolCount;
  t.TCPMux = c.TCPMux;
  t.TCPMuxKeepaliveInterval = c.TCPMuxKeepaliveInterval;
  t.HeartbeatInterval = c.HeartbeatInterval;
  t.HeartbeatTimeout = c.HeartbeatTimeout;
  t.QUIC.KeepalivePeriod = c.QUICKeepalivePeriod;
  t.QUIC.MaxIdleTimeout = c.QUICMaxIdleTimeout;
  t.QUIC.MaxIncomingStreams = c.QUICMaxIncomingStreams;
  t.TLS.Enable = c.TLSEnable;
  t.TLS.DisableCustomTLSFirstByte = c.DisableCustomTLSFirstByte;
  // The file paths are copied even when TLS is off; Validate warns about the first three in that
  // case but does not clear them.
  t.TLS.Files.CertFile = c.TLSCertFile;
  t.TLS.Files.KeyFile = c.TLSKeyFile;
  t.TLS.Files.TrustedCaFile = c.TLSTrustedCaFile;
  t.TLS.Files.ServerName = c.TLSServerName;

  out.UDPPacketSize = c.UDPPacketSize;
  out.Metadatas = c.Metas;
  out.IncludeConfigFiles = c.IncludeConfigFiles;
  return out;
}

// Takes only what the proxy kinds have in common, so it needs no knowledge of the kind. Settings
// such as the remote port or the domains are added by Convert_ProxyConf_To_v1.
v1::ProxyBaseConfig Convert_ProxyConf_To_v1_Base(const ProxyConf& c) {
  v1::ProxyBaseConfig out;
  out.Name = c.ProxyName;
  out.Type = c.ProxyType;
  out.Transport.UseEncryption = c.UseEncryption;
  out.Transport.UseCompression = c.UseCompression;
  out.Transport.BandwidthLimit = c.BandwidthLimit;
  out.Transport.BandwidthLimitMode = c.BandwidthLimitMode;
  out.Transport.ProxyProtocolVersion = c.ProxyProtocolVersion;
  out.Metadatas = c.Metas;
  out.LoadBalancer.Group = c.Group;
  out.LoadBalancer.GroupKey = c.GroupKey;
  out.HealthCheck.Type = c.HealthCheck.HealthCheckType;
  // Timeout and interval are in seconds on both sides, so no scaling is needed.
  out.HealthCheck.TimeoutSeconds = c.HealthCheck.HealthCheckTimeoutS;
  out.HealthCheck.MaxFailed = c.HealthCheck.HealthCheckMaxFailed;
  out.HealthCheck.IntervalSeconds = c.HealthCheck.HealthCheckIntervalS;
  out.HealthCheck.Path = c.HealthCheck.HealthCheckURL;
  // The local address and the plugin are both copied; no choice between them is made here.
  out.Backend.LocalIP = c.LocalSvr.LocalIP;
  out.Backend.LocalPort = c.LocalSvr.LocalPort;
  out.Backend.Plugin = ConvertPlugin(c.LocalSvr);
  return out;
}

std::shared_ptr<v1::ProxyConfigurer> Convert_ProxyConf_To_v1(const ProxyConf& c) {
  auto out = v1::NewProxyConfigurerByType(c.ProxyType);
  // The factory's null is passed on instead of an error, so a caller must test the result before
  // using it.
  if (!out) return nullptr;
  // Replaces the whole base in one assignment, so whatever the factory put there gives way to the
  // legacy values, the type included.
  out->GetBaseConfig() = Convert_ProxyConf_To_v1_Base(c);
  // Filled by position: custom domains first, then the subdomain. The order must follow the
  // members of DomainConfig. It is built for any kind but used only by the HTTP, HTTPS and TCPMux
  // branches.
  const v1::DomainConfig domains{c.CustomDomains, c.SubDomain};
  // At most one branch runs. A kind that matches none of them is still returned, with just its
  // base filled, so a new kind with settings of its own needs a branch here.
  if (auto* p = dynamic_cast<v1::TCPProxyConfig*>(out.get())) {
    p->RemotePort = c.RemotePort;
  } else if (auto* p = dynamic_cast<v1::UDPProxyConfig*>(out.get())) {
    p->RemotePort = c.RemotePort;
  } else if (auto* p = dynamic_cast<v1::HTTPProxyConfig*>(out.get())) {
    p->Domains = domains;
    p->Locations = c.Locations;
    p->HTTPUser = c.HTTPUser;
    p->HTTPPassword = c.HTTPPwd;
    p->HostHeaderRewrite = c.HostHeaderRewrite;
    p->RequestHeaders.Set = c.Headers;
    p->RouteByHTTPUser = c.RouteByHTTPUser;
  } else if (auto* p = dynamic_cast<v1::HTTPSProxyConfig*>(out.get())) {
    p->Domains = domains;
  } else if (auto* p = dynamic_cast<v1::TCPMuxProxyConfig*>(out.get())) {
    p->Domains = domains;
    p->HTTPUser = c.HTTPUser;
    p->HTTPPassword = c.HTTPPwd;
    p->RouteByHTTPUser = c.RouteByHTTPUser;
    p->Multiplexer = c.Multiplexer;
  } else if (auto* p = dynamic_cast<v1::STCPProxyConfig*>(out.get())) {
    // This branch and the two after it copy the same pair of fields; they stay apart because each
    // cast yields a different type.
    p->SecretKey = c.Sk;
    p->AllowUsers = c.AllowUsers;
  } else if (auto* p = dynamic_cast<v1::XTCPProxyConfig*>(out.get())) {
    p->SecretKey = c.Sk;
    p->AllowUsers = c.AllowUsers;
  } else if (auto* p = dynamic_cast<v1::SUDPProxyConfig*>(out.get())) {
    p->SecretKey = c.Sk;
    p->AllowUsers = c.AllowUsers;
  }
  return out;
}

// The legacy visitor record keeps its own name and type in ProxyName and ProxyType, hence the
// change of names here.
v1::VisitorBaseConfig Convert_VisitorConf_To_v1_Base(const VisitorConf& c) {
  v1::VisitorBaseConfig out;
  out.Name = c.ProxyName;
  out.Type = c.ProxyType;
  out.Transport.UseEncryption = c.UseEncryption;
  out.Transport.UseCompression = c.UseCompression;
  out.SecretKey = c.Sk;
  out.ServerUser = c.ServerUser;
  out.ServerName = c.ServerName;
  out.BindAddr = c.BindAddr;
  out.BindPort = c.BindPort;
  return out;
}

// Works like the proxy conversion, including the null result for a type the factory does not know,
// which the caller must test for.
std::shared_ptr<v1::VisitorConfigurer> Convert_VisitorConf_To_v1(const VisitorConf& c) {
  auto out = v1::NewVisitorConfigurerByType(c.ProxyType);
  if (!out) return nullptr;
  out->GetBaseConfig() = Convert_VisitorConf_To_v1_Base(c);
  // The only visitor kind with settings beyond the base here; the others are complete after the
  // assignment above.
  if (auto* x = dynamic_cast<v1::XTCPVisitorConfig*>(out.get())) {
    x->Protocol = c.Protocol;
    x->KeepTunnelOpen = c.KeepTunnelOpen;
    x->MaxRetriesAnHour = c.MaxRetriesAnHour;
    x->MinRetryInterval = c.MinRetryInterval;
    x->FallbackTo = c.FallbackTo;
    x->FallbackTimeoutMs = c.FallbackTimeoutMs;
  }
  return out;
}

StringMap transformHeadersFromPluginParams(const StringMap& params) {
  StringMap out;
  for (const auto& [name, value] : GetMapWithoutPrefix(params, "plugin_header_")) {
    // A key that is exactly the prefix leaves an empty name, which cannot be a header, so it is
    // skipped. By contrast plugin_header_X-From = a gives X-From with the value a.
    if (!name.empty()) out.emplace(name, value);
  }
  return out;
}

}  // namespace tadmin::common::zel::pkg::config::legacy
