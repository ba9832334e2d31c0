/*
 * Runs the common checks and the per-entry checks in a fixed order and gathers their outcome in
 * one Findings value. The common part comes first, then the proxies, then the visitors, and the
 * first error ends the run. Warnings found in the common part stay in the result even when a later
 * proxy or visitor fails. The entry pointers are dereferenced without a test, so callers must pass
 * non-null ones.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

#include <set>

namespace tadmin::common::zel::pkg::config::v1::validation {

namespace {

// The separator depends on what has been gathered so far: {"a", "b"} gives "a\nb", while {"", "b"}
// gives just "b".
std::string Join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

}  // namespace

std::optional<Error> JoinErrors(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  return Error(Join(texts));
}

std::optional<Warning> JoinWarnings(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  return Warning{Join(texts)};
}

util::errors::Result<void> ValidatePort(int port, std::string_view field) {
  // Both ends are allowed: 0 and 65535 pass, -1 and 65536 fail.
  if (port >= 0 && port <= 65535) return {};
  return util::errors::Fail(std::string(field) + ": port number " + std::to_string(port) +
                            " must be in the range 0..65535");
}

Findings ValidateAllClientConfig(const ClientCommonConfig* common,
                                 std::span<const std::shared_ptr<ProxyConfigurer>> proxies,
                                 std::span<const std::shared_ptr<VisitorConfigurer>> visitors) {
  Findings out;
  if (common) {
    out = ValidateClientCommonConfig(*common);
    if (out.error) return out;
  }
  // A name twice would make the proxy manager start one entry and compare
  // the other on every reload: the proxy would be replaced each time.
  std::set<std::string> names;
  for (const auto& p : proxies) {
    if (!names.insert(p->GetBaseConfig().Name).second) {
      out.error = Error("proxy " + p->GetBaseConfig().Name + ": the name is used by an earlier proxy");
      return out;
    }
    if (auto r = ValidateProxyConfigurerForClient(*p); !r) {
      out.error = Error("proxy " + p->GetBaseConfig().Name + ": " + r.error().What());
      return out;
    }
  }
  // Proxies and visitors have separate name spaces, so a visitor may carry the name of a proxy.
  names.clear();
  for (const auto& v : visitors) {
    if (!names.insert(v->GetBaseConfig().Name).second) {
      out.error = Error("visitor " + v->GetBaseConfig().Name + ": the name is used by an earlier visitor");
      return out;
    }
    if (auto r = ValidateVisitorConfigurer(*v); !r) {
      out.error = Error("visitor " + v->GetBaseConfig().Name + ": " + r.error().What());
      return out;
    }
  }
  return out;
}

}  // namespace tadmin::common::zel::pkg::config::v1::validation
