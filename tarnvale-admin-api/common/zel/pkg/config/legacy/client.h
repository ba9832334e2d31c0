/*
 * Holds the client's general settings as one flat record and ties INI keys to its members. The
 * parse starts from a default record and passes a reader through IniFields, so a key that is
 * absent leaves the default standing. The two string maps are not in that list, because their keys
 * are open-ended and are gathered by prefix afterwards.
 */
#pragma once
// The [common] section of the older layout, with the defaults that hold
// before it is read; the others come from the current model's completion
// after conversion.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/config/legacy/ini_file.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::config::legacy {

struct ClientCommonConf {
  std::string AuthenticationMethod = "token";
  // On conversion this switch and the next each add a scope name, HeartBeats or NewWorkConns; with
  // both off the scope list stays empty.
  bool AuthenticateHeartBeats = false;
  bool AuthenticateNewWorkConns = false;
  std::string Token;
  std::string OidcClientID;
  std::string OidcClientSecret;
  std::string OidcAudience;
  std::string OidcScope;
  std::string OidcTokenEndpointURL;
  StringMap OidcAdditionalEndpointParams;

  std::string ServerAddr;
  int ServerPort = 0;
  std::string NatHoleSTUNServer;
  std::int64_t DialServerTimeout = 0;
  std::int64_t DialServerKeepAlive = 0;
  std::string ConnectServerLocalIP;
  std::string HTTPProxy;
  std::string LogFile;
  // Read from the section, but not carried over by the conversion to the current model.
  std::string LogWay;
  std::string LogLevel;
  std::int64_t LogMaxDays = 0;
  bool DisableLogColor = false;
  std::string AdminAddr;
  int AdminPort = 0;
  std::string AdminUser;
  std::string AdminPwd;
  std::string AssetsDir;
  bool PprofEnable = false;
  int PoolCount = 0;
  // Starts true because the conversion copies the value as it stands: with false here, a file that
  // never mentions tcp_mux would turn it off.
  bool TCPMux = true;
  std::int64_t TCPMuxKeepaliveInterval = 0;
  std::string User;
  std::string DNSServer;
  bool LoginFailExit = true;
  std::vector<std::string> Start;
  std::string Protocol = "tcp";
  int QUICKeepalivePeriod = 0;
  int QUICMaxIdleTimeout = 0;
  int QUICMaxIncomingStreams = 0;
  bool TLSEnable = true;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSTrustedCaFile;
  std::string TLSServerName;
  bool DisableCustomTLSFirstByte = true;
  std::int64_t HeartbeatInterval = 0;
  // Validate compares this with the interval only when both are above zero, so the default of zero
  // passes beside any interval.
  std::int64_t HeartbeatTimeout = 0;
  StringMap Metas;
  std::int64_t UDPPacketSize = 0;
  std::vector<std::string> IncludeConfigFiles;

  // Prints a "WARNING! ..." line for each TLS file set while TLS is off.
  util::errors::Result<void> Validate() const;

  // S is deduced, so one list can serve a visitor that writes a mutable record and one that reads
  // a const one. The visitor must accept strings, bools, both integer widths and string lists.
  template <class S, class V>
  static void IniFields(S& s, V& v) {
    // These strings are the file's spelling of the keys. A key missing from this list goes unread
    // without an error, so a new member needs its line here as well.
    v("authentication_method", s.AuthenticationMethod);
    v("authenticate_heartbeats", s.AuthenticateHeartBeats);
    v("authenticate_new_work_conns", s.AuthenticateNewWorkConns);
    v("token", s.Token);
    v("oidc_client_id", s.OidcClientID);
    v("oidc_client_secret", s.OidcClientSecret);
    v("oidc_audience", s.OidcAudience);
    v("oidc_scope", s.OidcScope);
    v("oidc_token_endpoint_url", s.OidcTokenEndpointURL);
    v("server_addr", s.ServerAddr);
    v("server_port", s.ServerPort);
    v("nat_hole_stun_server", s.NatHoleSTUNServer);
    v("dial_server_timeout", s.DialServerTimeout);
    v("dial_server_keepalive", s.DialServerKeepAlive);
    v("connect_server_local_ip", s.ConnectServerLocalIP);
    v("http_proxy", s.HTTPProxy);
    v("log_file", s.LogFile);
    v("log_way", s.LogWay);
    v("log_level", s.LogLevel);
    v("log_max_days", s.LogMaxDays);
    v("disable_log_color", s.DisableLogColor);
    v("admin_addr", s.AdminAddr);
    v("admin_port", s.AdminPort);
    v("admin_user", s.AdminUser);
    v("admin_pwd", s.AdminPwd);
    v("assets_dir", s.AssetsDir);
    v("pprof_enable", s.PprofEnable);
    v("pool_count", s.PoolCount);
    v("tcp_mux", s.TCPMux);
    v("tcp_mux_keepalive_interval", s.TCPMuxKeepaliveInterval);
    v("user", s.User);
    v("dns_server", s.DNSServer);
    v("login_fail_exit", s.LoginFailExit);
    // One comma-separated value: "ssh, web" gives the two entries ssh and web, and an empty value
    // leaves the list empty.
    v("start", s.Start);
    v("protocol", s.Protocol);
    v("quic_keepalive_period", s.QUICKeepalivePeriod);
    v("quic_max_idle_timeout", s.QUICMaxIdleTimeout);
    v("quic_max_incoming_streams", s.QUICMaxIncomingStreams);
    v("tls_enable", s.TLSEnable);
    v("tls_cert_file", s.TLSCertFile);
    v("tls_key_file", s.TLSKeyFile);
    v("tls_trusted_ca_file", s.TLSTrustedCaFile);
    v("tls_server_name", s.TLSServerName);
    v("disable_custom_tls_first_byte", s.DisableCustomTLSFirstByte);
    v("heartbeat_interval", s.HeartbeatInterval);
    v("heartbeat_timeout", s.HeartbeatTimeout);
    v("udp_packet_size", s.UDPPacketSize);
    // The key is shorter than the member's name; Validate passes each entry to ValidateInclude and
    // stops at the first that fails.
    v("includes", s.IncludeConfigFiles);
  }
};

// The [common] section of INI text over the defaults.
util::errors::Result<ClientCommonConf> UnmarshalClientConfFromIni(std::string_view text);

}  // namespace tadmin::common::zel::pkg::config::legacy
