/*
 * Checks the settings that a client's proxies and visitors share. ValidateClientCommonConfig runs
 * its checks in a fixed order and goes on after a failure, gathering errors and warnings in two
 * lists that end up side by side in one Findings. The web server helper differs: it gives back its
 * first problem. Include patterns are checked against the file system, so their result depends on
 * the working directory and on what exists at that moment.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

namespace tadmin::common::zel::pkg::config::v1::validation {

namespace {

namespace fs = std::filesystem;

// The match is exact, so "INFO" is not found in a list that holds "info".
template <std::size_t N>
bool Contains(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// The list as the messages show it: "[a b c]".
template <std::size_t N>
std::string ListText(const std::string_view (&list)[N]) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ' ';
    out += list[i];
  }
  return out + "]";
}

std::optional<std::string> CheckWebServer(const WebServerConfig& c) {
  if (c.TLS) {
    if (c.TLS->CertFile.empty()) return "tls.certFile must be specified when tls is enabled";
    if (c.TLS->KeyFile.empty()) return "tls.keyFile must be specified when tls is enabled";
  }
  if (auto r = ValidatePort(c.Port, "webServer.port"); !r) return r.error().What();
  return std::nullopt;
}

// The directory part of a path pattern, as a path library cleans it: "."
// when there is no separator.
fs::path DirOf(const std::string& entry) {
  auto slash = entry.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fs::path(entry.substr(0, slash)).lexically_normal();
}


}  // namespace

util::errors::Result<void> ValidateInclude(const std::string& entry) {
  std::error_code ec;
  fs::path dir = DirOf(entry);
  fs::path abs = dir.is_absolute() ? dir : fs::current_path(ec) / dir;
  if (ec) return util::errors::Fail("include: parse directory of " + entry + " failed: " + ec.message());
  auto st = fs::status(abs, ec);
  // An entry fails when its directory is absent or is something other than a directory; another
  // error, such as permission denied, lets it pass.
  bool missing = ec ? (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
                    : !fs::is_directory(st);
  if (missing) return util::errors::Fail("include: directory of " + entry + " not exist");
  return {};
}

Findings ValidateClientCommonConfig(const ClientCommonConfig& c) {
  std::vector<std::string> errs;
  std::vector<std::string> warnings;

  if (!Contains(SupportedAuthMethods, c.Auth.Method)) {
    errs.push_back("invalid auth method, optional values are " + ListText(SupportedAuthMethods));
  }
  if (!std::all_of(c.Auth.AdditionalScopes.begin(), c.Auth.AdditionalScopes.end(),
                   [](const auto& s) { return Contains(SupportedAuthAdditionalScopes, s); })) {
    errs.push_back("invalid auth additional scopes, optional values are " + ListText(SupportedAuthAdditionalScopes));
  }
  if (!Contains(SupportedLogLevels, c.Log.Level)) {
    errs.push_back("invalid log level, optional values are " + ListText(SupportedLogLevels));
  }
  if (auto e = CheckWebServer(c.WebServer)) errs.push_back(*e);

  const auto& t = c.Transport;
  // Zero or a negative number on either side turns the comparison off: timeout -1 with interval 30
  // passes, 10 with 30 fails, 30 with 30 passes.
  if (t.HeartbeatTimeout > 0 && t.HeartbeatInterval > 0 && t.HeartbeatTimeout < t.HeartbeatInterval) {
    errs.push_back("invalid transport.heartbeatTimeout, heartbeat timeout should not less than heartbeat interval");
  }
  // An unset enable differs from an explicit false: the files draw a warning just for the latter,
  // and a warning does not make the config fail.
  if (t.TLS.Enable.has_value() && !*t.TLS.Enable) {
    const std::pair<std::string_view, const std::string*> files[] = {
        {"transport.tls.certFile", &t.TLS.Files.CertFile},
        {"transport.tls.keyFile", &t.TLS.Files.KeyFile},
        {"transport.tls.trustedCaFile", &t.TLS.Files.TrustedCaFile},
    };
    for (const auto& [key, value] : files) {
      if (!value->empty()) warnings.push_back(std::string(key) + " is invalid when transport.tls.enable is false");
    }
  }
  if (!Contains(SupportedTransportProtocols, t.Protocol)) {
    errs.push_back("invalid transport.protocol, optional values are " + ListText(SupportedTransportProtocols));
  }
  for (const auto& entry : c.IncludeConfigFiles) {
    if (auto r = ValidateInclude(entry); !r) errs.push_back(r.error().What());
  }
  return Findings{JoinWarnings(warnings), JoinErrors(errs)};
}

}  // namespace tadmin::common::zel::pkg::config::v1::validation
