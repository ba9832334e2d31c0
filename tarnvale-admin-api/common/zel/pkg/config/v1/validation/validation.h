#pragma once
// Checks of a completed configuration before a service starts or its
// proxies are replaced. Errors stop the caller; warnings describe settings
// that are present but have no effect. The common part reports every
// problem; a proxy or a visitor reports its first.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::config::v1::validation {

using util::errors::Error;

inline constexpr std::string_view SupportedTransportProtocols[] = {"tcp", "kcp", "quic", "websocket", "wss"};
inline constexpr std::string_view SupportedAuthMethods[] = {"token", "oidc"};
inline constexpr std::string_view SupportedAuthAdditionalScopes[] = {"HeartBeats", "NewWorkConns"};
inline constexpr std::string_view SupportedLogLevels[] = {"trace", "debug", "info", "warn", "error"};

// Sum of the lengths of all annotation keys and values of one proxy.
inline constexpr std::size_t kAnnotationsTotalSizeLimit = 256 * 1024;

// Something set that has no effect; several are joined like errors.
struct Warning {
  std::string text;
  const std::string& What() const { return text; }
};

// Several texts become one, separated by a newline; none gives nothing.
std::optional<Error> JoinErrors(const std::vector<std::string>& texts);
std::optional<Warning> JoinWarnings(const std::vector<std::string>& texts);

struct Findings {
  std::optional<Warning> warning;
  std::optional<Error> error;
};

// Every problem of the common part, in the order of the checks.
Findings ValidateClientCommonConfig(const ClientCommonConfig& c);

// The common part (when given) first: its errors stop the check. Then the
// first failing proxy, as "proxy <name>: ...", then the first failing
// visitor, as "visitor <name>: ...".
Findings ValidateAllClientConfig(const ClientCommonConfig* common,
                                 std::span<const std::shared_ptr<ProxyConfigurer>> proxies,
                                 std::span<const std::shared_ptr<VisitorConfigurer>> visitors);

util::errors::Result<void> ValidateProxyConfigurerForClient(const ProxyConfigurer& c);
util::errors::Result<void> ValidateVisitorConfigurer(const VisitorConfigurer& c);
util::errors::Result<void> ValidateClientPluginOptions(const ClientPluginOptions& c);

// Every annotation problem joined, the size included.
util::errors::Result<void> ValidateAnnotations(const StringMap& annotations);
util::errors::Result<void> ValidateAnnotationsSize(const StringMap& annotations);

// The directory part of an include pattern must exist.
util::errors::Result<void> ValidateInclude(const std::string& entry);

// "<field>: port number <port> must be in the range 0..65535".
util::errors::Result<void> ValidatePort(int port, std::string_view field);

}  // namespace tadmin::common::zel::pkg::config::v1::validation
