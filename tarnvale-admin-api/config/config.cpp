/*
 * Builds the process settings from environment variables and keeps them in one global that the
 * rest of the program reads through Get. Load runs first: it takes in .env, has FromEnvironment
 * fill and check a local Settings, creates the upload directory, and only then replaces the
 * global. A failure at any of these checks comes back as a message and leaves the earlier settings
 * in place. No lock guards the global, so Load has to finish before other threads call Get.
 */
#include "tarnvale-admin-api/config/config.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/envfile/envfile.h"
#include "lib/mongo/session.h"
#include "lib/osutil/file_path.h"
#include "lib/text/trim.h"

namespace tadmin::config {
namespace {

Settings g_settings;

// A positive whole number, or the default when the value is empty.
std::expected<std::size_t, std::string> Count(const char* key, std::size_t def) {
  const std::string v = Getenv(key, std::to_string(def));
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first non-digit without an error, so the end check is what refuses
  // "12x"; a sign, or a number too big for size_t, already fails through ec.
  if (ec != std::errc() || end != v.data() + v.size() || n == 0)
    return std::unexpected(fmt::format("{}: \"{}\" is not a positive whole number", key, v));
  return n;
}

}  // namespace

// Unset, empty and all-blank variables are alike and give def; other values come back trimmed.
std::string Getenv(const char* key, const std::string& def) {
  const char* raw = std::getenv(key);
  const std::string_view v = tv::text::TrimSpace(raw ? raw : "");
  return v.empty() ? def : std::string(v);
}

std::expected<Settings, std::string> FromEnvironment() {
  Settings s;
  s.ListenPort = Getenv("ADMIN_SERVER_PORT", "8080");
  s.ListenHost = Getenv("ADMIN_SERVER_HOST", "");
  s.JwtSecretKey = Getenv("ADMIN_JWT_SECRET_KEY", "");
  s.Salt = Getenv("ADMIN_ACCOUNT_PASSWORD_SALT", "");
  s.AccountSalt = Getenv("VPN_ACCOUNT_PASSWORD_SALT", "");
  s.StaticFilePath = Getenv("UPLOAD_FILE_PATH", "./static");
  s.StaticFileURLPrefix = Getenv("UPLOAD_FILE_URL_PREFIX", "/upload/");
  s.MongoUsername = Getenv("MONGO_USERNAME", "tarnvale");
  s.MongoPassword = Getenv("MONGO_PASSWORD", "");
  s.MongoHost = Getenv("MONGO_HOST", "");
  s.MongoPort = Getenv("MONGO_PORT", "27018");
  s.DataBaseName = Getenv("MONGO_DATABASE", "tarnvale");
  s.MgoUrl = tv::mongo::MongoUrl(s.MongoUsername, s.MongoPassword, s.MongoHost, s.MongoPort, s.DataBaseName);
  s.VpnInternalIp = Getenv("VPN_INTERNAL_IP", "127.0.0.1");
  s.VpnApiPort = Getenv("VPN_API_PORT", "8090");
  const std::string gateway = fmt::format("http://{}:{}", s.VpnInternalIp, s.VpnApiPort);
  s.GetVpnOnlineSessionApi = gateway + "/v1/adminapi/session/online";
  s.DisconnectVpnSessionApi = gateway + "/v1/adminapi/session/disconnect";
  s.ReconnectVpnSessionApi = gateway + "/v1/adminapi/session/reconnect";
  s.AppSecret = Getenv("VPN_API_SECRET", "");
  s.InitialPassword = Getenv("ADMIN_INITIAL_PASSWORD", "");
  s.RelayServiceUrl = Getenv("ADMIN_RELAY_SERVICE_URL", "");
  s.SendSmsCodeApi = s.RelayServiceUrl + "/api/v1/openapi/client/sendSMSCode";
  s.ZelProxyApi = s.RelayServiceUrl + "/api/v1/openapi/client/proxy";
  s.ZelConfigApi = s.RelayServiceUrl + "/api/v1/openapi/client/config";

  // Empty keys would make console tokens, password hashes and the gateway's
  // signatures forgeable: these have no built-in value.
  const std::pair<const char*, const std::string*> required[] = {
      {"ADMIN_JWT_SECRET_KEY", &s.JwtSecretKey},
      {"ADMIN_ACCOUNT_PASSWORD_SALT", &s.Salt},
      {"VPN_ACCOUNT_PASSWORD_SALT", &s.AccountSalt},
      {"VPN_API_SECRET", &s.AppSecret},
  };
  // Getenv has trimmed the values, so a secret of blanks counts as missing. The first missing one
  // ends the check, so the message names one key at a time.
  for (const auto& [name, value] : required)
    if (value->empty())
      return std::unexpected(fmt::format("{} is not set: it has no built-in value and must be supplied", name));

  auto proxies = TrustedProxies::Parse(Getenv("ADMIN_TRUSTED_PROXIES", ""));
  if (!proxies) return std::unexpected("ADMIN_TRUSTED_PROXIES: " + proxies.error());
  s.Proxies = std::move(*proxies);
  for (auto [key, field] : {std::pair{"ADMIN_MAX_CONNECTIONS", &s.MaxConnections},
                            std::pair{"ADMIN_MAX_CONNECTIONS_PER_SOURCE", &s.MaxConnectionsPerSource}}) {
    // The field still holds its initial value from Settings, which serves as the default here.
    auto n = Count(key, *field);
    if (!n) return std::unexpected(n.error());
    *field = *n;
  }
  return s;
}

std::expected<void, std::string> Load() {
  // A missing or malformed .env is ignored on purpose.
  (void)tv::envfile::Load(".env");
  auto s = FromEnvironment();
  if (!s) return std::unexpected(s.error());
  // Uploads are served read-only; nobody else needs to write there.
  if (auto r = tv::osutil::MkdirAll(s->StaticFilePath, 0755); !r)
    return std::unexpected("创建上传文件目录失败:  " + r.error());
  g_settings = std::move(*s);
  return {};
}

// The reference is to the global itself, so a later Load or SetForTest changes what its holders
// see.
const Settings& Get() { return g_settings; }
void SetForTest(Settings s) { g_settings = std::move(s); }

}  // namespace tadmin::config
