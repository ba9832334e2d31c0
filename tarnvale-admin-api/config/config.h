#pragma once
// Admin program settings: read once at start-up, read-only afterwards.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "tarnvale-admin-api/config/trusted_proxies.h"

namespace tadmin::config {

inline constexpr const char* AppName = "tarnvale-admin";
inline constexpr const char* AppVersion = "0.0.1";
inline constexpr const char* ProjName = "tarnvale-admin-api";
inline constexpr const char* AppId = ProjName;
inline constexpr int64_t MgoTimeout = 30;  // seconds
inline constexpr int64_t MgoConnPoolLimit = 50;
inline constexpr int64_t InitialPasswordMinLength = 8;

struct Settings {
  std::string ListenPort;            // ADMIN_SERVER_PORT
  std::string ListenHost;            // ADMIN_SERVER_HOST; empty: every interface
  std::string JwtSecretKey;          // ADMIN_JWT_SECRET_KEY
  std::string Salt;                  // ADMIN_ACCOUNT_PASSWORD_SALT (console users)
  std::string AccountSalt;           // VPN_ACCOUNT_PASSWORD_SALT (VPN accounts)
  std::string StaticFilePath;        // UPLOAD_FILE_PATH
  std::string StaticFileURLPrefix;   // UPLOAD_FILE_URL_PREFIX
  std::string MongoUsername, MongoPassword, MongoHost, MongoPort;
  std::string DataBaseName;          // MONGO_DATABASE
  std::string MgoUrl;                // user and password percent-encoded; never printed
  std::string VpnInternalIp, VpnApiPort;
  std::string AppSecret;             // VPN_API_SECRET
  std::string InitialPassword;       // ADMIN_INITIAL_PASSWORD; used only to seed the administrator
  std::string RelayServiceUrl;       // ADMIN_RELAY_SERVICE_URL; empty: the relay tunnel is off
  TrustedProxies Proxies;            // ADMIN_TRUSTED_PROXIES
  // Open connections of the listener; over either, an older one is closed.
  std::size_t MaxConnections = 4096;          // ADMIN_MAX_CONNECTIONS
  std::size_t MaxConnectionsPerSource = 256;  // ADMIN_MAX_CONNECTIONS_PER_SOURCE

  std::string GetVpnOnlineSessionApi, DisconnectVpnSessionApi, ReconnectVpnSessionApi;
  std::string SendSmsCodeApi, ZelProxyApi, ZelConfigApi;

  // The LDAP account source's time limits (not read from the environment;
  // tests shorten them): connecting with the TLS handshake, and each bind
  // or search page.
  std::chrono::milliseconds LdapConnectLimit{5000};
  std::chrono::milliseconds LdapOperationLimit{10000};

  std::string ListenAddress() const { return ListenHost + ":" + ListenPort; }
};

// The settings of this process. Valid after Load() succeeded.
const Settings& Get();

// Start-up steps 1 to 3: merges ./.env, reads the environment and creates
// the upload directory (0755). A failure is the one line to print before
// exiting with status 1.
std::expected<void, std::string> Load();

// Reads the environment without touching the disk: values trimmed, an empty
// one taking the default. Refuses an empty signing key, salt or API secret
// (no built-in values), a malformed trusted-proxy list and a connection
// limit that is not a positive number; the error starts with the setting's name.
std::expected<Settings, std::string> FromEnvironment();

// The value of key in the environment with surrounding blanks removed; the
// default when that is empty.
std::string Getenv(const char* key, const std::string& def);

// Only for tests: replaces the process settings.
void SetForTest(Settings s);

}  // namespace tadmin::config
