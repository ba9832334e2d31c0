#pragma once
// Gateway settings: read once at start-up, read-only afterwards.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace tvpn::config {

inline constexpr const char* AppName = "tarnvale-vpn";
inline constexpr const char* AppVersion = "0.0.1";
inline constexpr const char* AppId = "tarnvale-admin-api";
inline constexpr int64_t MgoTimeout = 30;        // seconds
inline constexpr int64_t MgoConnPoolLimit = 50;
// Once started, a call waits this long for a database server: a login
// during an outage is answered within 5 s.
inline constexpr int64_t MgoSelectTimeout = 4;  // seconds
inline constexpr int64_t JwtExpireHours = 720;  // 30 days

struct Settings {
  std::string AdminApiAddr;         // ":" + VPN_API_PORT
  std::string CompanyName;
  std::string VPNAddress;
  std::string StaticFilePath;
  std::string StaticFileURLPrefix;
  std::string MongoUsername, MongoPassword, MongoHost, MongoPort;
  std::string DataBaseName;
  std::string MgoUrl;               // user and password percent-encoded
  bool IptablesNat = true;
  std::string AccountSalt;
  std::string JwtSecretKey;
  std::string AppSecret;
  std::string ServerAddr;           // ":" + VPN_SERVER_PORT
  std::string ServerDTLSAddr;       // ":" + VPN_DTLS_PORT
  bool ServerDTLS = false;
  bool ProxyProtocol = false;
  std::string CertDir;
  std::string CertFile;             // CertDir joined with VPN_CERT_FILE
  std::string CertKey;              // CertDir joined with VPN_CERT_KEY
  std::string Ipv4Master;
  std::string Ipv4CIDR;
  std::string Ipv4Gateway;
  std::string Ipv4Start;
  std::string Ipv4End;
  int64_t MaxClient = 200;
  int64_t MaxAccountClient = 3;
  int64_t CstpKeepalive = 20;
  int64_t CstpDpd = 30;
  int64_t MobileKeepalive = 40;
  int64_t MobileDpd = 60;
  int64_t Mtu = 1460;
  std::string DefaultDomain;
  int64_t IdleTimeout = 0;
  int64_t SessionTimeout = 3600;
  bool AccessAuditEnable = true;
  int64_t AuditCacheInterval = 600;
  bool Compression = false;
  int64_t NoCompressLimit = 256;

  std::string ProfileXML;
  std::string ProfileXMLHash;       // lowercase hex SHA-1 of ProfileXML

  // Time limits of the calls to other services (not read from the
  // environment; tests shorten them).
  // A login's store call: its wait for a worker and for each reply; the
  // store's connections use it as their reply time-out once started.
  std::chrono::milliseconds StoreCallLimit{4000};
  // What all the store calls of one login may take together.
  std::chrono::milliseconds LoginStoreBudget{5000};
  // The directory: connecting (with the TLS handshake), and each bind,
  // search page or modify.
  std::chrono::milliseconds LdapConnectLimit{5000};
  std::chrono::milliseconds LdapOperationLimit{10000};
  // A password check's wait for its turn to hash or to ask the directory;
  // once it has its turn, the directory's own limits bound it.
  std::chrono::milliseconds PasswordCheckWait{10000};
};

// The settings of this process. Valid after Load() succeeded.
const Settings& Get();

// Reads the environment (after merging ./.env) into the process settings,
// derives the computed values and creates the certificate directories (0700).
// A failure is the one line to print before exiting with status 1.
std::expected<void, std::string> Load();

// Builds settings from the current environment without touching the disk.
// Refuses an empty VPN_JWT_SECRET_KEY, VPN_API_SECRET or
// VPN_ACCOUNT_PASSWORD_SALT (no built-in values), and an interface name, pool
// network or pool address that could change the shell commands they enter.
// The error is one line that starts with the setting's name.
std::expected<Settings, std::string> FromEnvironment();

// Only for tests: replaces the process settings.
void SetForTest(Settings s);

// Set once by the certificate start-up: uppercase hex SHA-1 of the leaf.
const std::string& CertHash();
void SetCertHash(std::string hash);

}  // namespace tvpn::config
