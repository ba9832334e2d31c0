/*
 * Holds the client's settings as nested structs, each pairing its members with document keys in
 * one JsonFields listing. ClientConfig is the root: after its keys are read, Complete on it runs
 * down through the common settings and their groups, while the proxy and visitor entries are left
 * to the loader. Until then a zero, an empty text or an absent switch means only that nothing was
 * given. Equality is member by member, so a record and its completed copy usually differ.
 */
#pragma once
// The common settings of the tunnel client and their defaults. Keys are
// read without regard to letter case; an empty text or a 0 counts as not
// set, so Complete replaces it. The four tri-state switches are optional:
// absent means on, an explicit false stays false.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/proxy.h"
#include "tarnvale-admin-api/common/zel/pkg/config/v1/visitor.h"
#include "tarnvale-admin-api/common/zel/pkg/util/jsonx/codec.h"

namespace tadmin::common::zel::pkg::config::v1 {

// A host and port in one text; Complete copies it into a std::string because the field and the
// default must have the same type.
inline constexpr std::string_view kDefaultNatHoleStunServer = "stun.cloudflare.com:3478";

// Used in two ways: as the web server's optional `tls` object and with its keys inlined in
// TLSClientConfig, so a renamed or added key changes both places.
struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string TrustedCaFile;
  std::string ServerName;

  static constexpr std::string_view kJsonName = "TLSConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("certFile", s.CertFile, jsonx::kOmitEmpty);
    v("keyFile", s.KeyFile, jsonx::kOmitEmpty);
    v("trustedCaFile", s.TrustedCaFile, jsonx::kOmitEmpty);
    v("serverName", s.ServerName, jsonx::kOmitEmpty);
  }
  bool operator==(const TLSConfig&) const = default;
};

struct AuthOIDCClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;
  std::string Scope;
  std::string TokenEndpointURL;
  StringMap AdditionalEndpointParams;

  static constexpr std::string_view kJsonName = "AuthOIDCClientConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("clientID", s.ClientID, jsonx::kOmitEmpty);
    v("clientSecret", s.ClientSecret, jsonx::kOmitEmpty);
    v("audience", s.Audience, jsonx::kOmitEmpty);
    v("scope", s.Scope, jsonx::kOmitEmpty);
    v("tokenEndpointURL", s.TokenEndpointURL, jsonx::kOmitEmpty);
    v("additionalEndpointParams", s.AdditionalEndpointParams, jsonx::kOmitEmpty);
  }
  bool operator==(const AuthOIDCClientConfig&) const = default;
};

// "HeartBeats" or "NewWorkConns".
using AuthScope = std::string;

struct AuthClientConfig {
  // Empty becomes "token", but Token itself gets no default: an empty configuration ends up with
  // the token method and an empty token.
  std::string Method;
  std::vector<AuthScope> AdditionalScopes;
  std::string Token;
  AuthOIDCClientConfig OIDC;

  void Complete();

  static constexpr std::string_view kJsonName = "AuthClientConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("method", s.Method, jsonx::kOmitEmpty);
    v("additionalScopes", s.AdditionalScopes, jsonx::kOmitEmpty);
    v("token", s.Token, jsonx::kOmitEmpty);
    v("oidc", s.OIDC, jsonx::kOmitEmpty);
  }
  bool operator==(const AuthClientConfig&) const = default;
};

// Completed and checked, but the tunnel logger is never reconfigured.
struct LogConfig {
  std::string To;
  std::string Level;
  // A 0 cannot be kept, since Complete turns it into 3; a negative number passes through
  // unchanged.
  std::int64_t MaxDays = 0;
  bool DisablePrintColor = false;

  void Complete();

  static constexpr std::string_view kJsonName = "LogConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("to", s.To, jsonx::kOmitEmpty);
    v("level", s.Level, jsonx::kOmitEmpty);
    v("maxDays", s.MaxDays, jsonx::kOmitEmpty);
    v("disablePrintColor", s.DisablePrintColor, jsonx::kOmitEmpty);
  }
  bool operator==(const LogConfig&) const = default;
};

struct WebServerConfig {
  std::string Addr;
  int Port = 0;  // 0 or below: no local admin web server
  std::string User;
  std::string Password;
  std::string AssetsDir;
  bool PprofEnable = false;
  // Absent and present but empty are different states here, and Complete does not create the
  // object.
  std::optional<TLSConfig> TLS;

  void Complete();

  static constexpr std::string_view kJsonName = "WebServerConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("addr", s.Addr, jsonx::kOmitEmpty);
    v("port", s.Port, jsonx::kOmitEmpty);
    v("user", s.User, jsonx::kOmitEmpty);
    v("password", s.Password, jsonx::kOmitEmpty);
    v("assetsDir", s.AssetsDir, jsonx::kOmitEmpty);
    v("pprofEnable", s.PprofEnable, jsonx::kOmitEmpty);
    v("tls", s.TLS, jsonx::kOmitEmpty);
  }
  bool operator==(const WebServerConfig&) const = default;
};

// Completed whatever the transport protocol is, so unset fields become 10, 30 and 100000 here even
// when Protocol is "tcp".
struct QUICOptions {
  int KeepalivePeriod = 0;
  int MaxIdleTimeout = 0;
  int MaxIncomingStreams = 0;

  void Complete();

  static constexpr std::string_view kJsonName = "QUICOptions";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("keepalivePeriod", s.KeepalivePeriod, jsonx::kOmitEmpty);
    v("maxIdleTimeout", s.MaxIdleTimeout, jsonx::kOmitEmpty);
    v("maxIncomingStreams", s.MaxIncomingStreams, jsonx::kOmitEmpty);
  }
  bool operator==(const QUICOptions&) const = default;
};

struct TLSClientConfig {
  // A plain bool could not tell a missing key from false, and Complete would then turn a
  // deliberate false into true.
  std::optional<bool> Enable;
  std::optional<bool> DisableCustomTLSFirstByte;
  TLSConfig Files;  // its keys sit at this level

  void Complete();

  static constexpr std::string_view kJsonName = "TLSClientConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("enable", s.Enable, jsonx::kOmitEmpty);
    v("disableCustomTLSFirstByte", s.DisableCustomTLSFirstByte, jsonx::kOmitEmpty);
    // A certificate path is therefore written as `certFile` beside `enable`, with no `files`
    // object around it; a new key above must not reuse a TLSConfig key.
    v.Inline(s.Files);
  }
  bool operator==(const TLSClientConfig&) const = default;
};

struct ClientTransportConfig {
  std::string Protocol;
  std::int64_t DialServerTimeout = 0;
  std::int64_t DialServerKeepAlive = 0;
  std::string ConnectServerLocalIP;
  // When empty, Complete takes http_proxy from the environment, so the result may differ between
  // machines and can still be empty.
  std::string ProxyURL;
  int PoolCount = 0;
  std::optional<bool> TCPMux;
  std::int64_t TCPMuxKeepaliveInterval = 0;
  QUICOptions QUIC;
  // With TCPMux absent or true, an unset interval and timeout both become -1; with TCPMux false
  // they become 30 and 90. The two are defaulted separately, so setting only the interval to 20
  // under multiplexing gives 20 and -1.
  std::int64_t HeartbeatInterval = 0;
  std::int64_t HeartbeatTimeout = 0;
  TLSClientConfig TLS;

  void Complete();

  static constexpr std::string_view kJsonName = "ClientTransportConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("protocol", s.Protocol, jsonx::kOmitEmpty);
    v("dialServerTimeout", s.DialServerTimeout, jsonx::kOmitEmpty);
    v("dialServerKeepalive", s.DialServerKeepAlive, jsonx::kOmitEmpty);
    v("connectServerLocalIP", s.ConnectServerLocalIP, jsonx::kOmitEmpty);
    v("proxyURL", s.ProxyURL, jsonx::kOmitEmpty);
    v("poolCount", s.PoolCount, jsonx::kOmitEmpty);
    v("tcpMux", s.TCPMux, jsonx::kOmitEmpty);
    v("tcpMuxKeepaliveInterval", s.TCPMuxKeepaliveInterval, jsonx::kOmitEmpty);
    v("quic", s.QUIC, jsonx::kOmitEmpty);
    v("heartbeatInterval", s.HeartbeatInterval, jsonx::kOmitEmpty);
    v("heartbeatTimeout", s.HeartbeatTimeout, jsonx::kOmitEmpty);
    v("tls", s.TLS, jsonx::kOmitEmpty);
  }
  bool operator==(const ClientTransportConfig&) const = default;
};

// The nested groups do not read each other's fields while completing, so their order in Complete
// is free. Version, User, DNSServer, Start, Metadatas and IncludeConfigFiles get no default.
struct ClientCommonConfig {
  std::string Version;
  AuthClientConfig Auth;
  std::string User;
  std::string ServerAddr;
  int ServerPort = 0;
  std::string NatHoleSTUNServer;
  std::string DNSServer;
  std::optional<bool> LoginFailExit;
  std::vector<std::string> Start;
  LogConfig Log;
  WebServerConfig WebServer;
  ClientTransportConfig Transport;
  std::int64_t UDPPacketSize = 0;
  StringMap Metadatas;
  std::vector<std::string> IncludeConfigFiles;

  // Idempotent: every default it sets is not zero.
  void Complete();

  static constexpr std::string_view kJsonName = "ClientCommonConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("version", s.Version, jsonx::kOmitEmpty);
    v("auth", s.Auth, jsonx::kOmitEmpty);
    v("user", s.User, jsonx::kOmitEmpty);
    v("serverAddr", s.ServerAddr, jsonx::kOmitEmpty);
    v("serverPort", s.ServerPort, jsonx::kOmitEmpty);
    v("natHoleStunServer", s.NatHoleSTUNServer, jsonx::kOmitEmpty);
    v("dnsServer", s.DNSServer, jsonx::kOmitEmpty);
    v("loginFailExit", s.LoginFailExit, jsonx::kOmitEmpty);
    v("start", s.Start, jsonx::kOmitEmpty);
    v("log", s.Log, jsonx::kOmitEmpty);
    v("webServer", s.WebServer, jsonx::kOmitEmpty);
    v("transport", s.Transport, jsonx::kOmitEmpty);
    v("udpPacketSize", s.UDPPacketSize, jsonx::kOmitEmpty);
    v("metadatas", s.Metadatas, jsonx::kOmitEmpty);
    v("includes", s.IncludeConfigFiles, jsonx::kOmitEmpty);
  }
  bool operator==(const ClientCommonConfig&) const = default;
};

// The whole document: the common keys at the top level, then the lists.
struct ClientConfig {
  ClientCommonConfig Common;
  // Entries hold shared pointers, so a copied ClientConfig refers to the same proxy records;
  // completing the proxies through both copies would put a non-empty prefix on each name twice.
  std::vector<TypedProxyConfig> Proxies;
  std::vector<TypedVisitorConfig> Visitors;

  // Completes the common part only: the loader completes proxies and
  // visitors, which need the completed user.
  void Complete() { Common.Complete(); }

  static constexpr std::string_view kJsonName = "ClientConfig";
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    // The common keys share one level with `proxies` and `visitors`, so no common setting may take
    // either name.
    v.Inline(s.Common);
    v("proxies", s.Proxies, jsonx::kOmitEmpty);
    v("visitors", s.Visitors, jsonx::kOmitEmpty);
  }
  // Vector comparison follows order: the same proxies listed in another order make two
  // configurations unequal.
  bool operator==(const ClientConfig&) const = default;
};

}  // namespace tadmin::common::zel::pkg::config::v1
