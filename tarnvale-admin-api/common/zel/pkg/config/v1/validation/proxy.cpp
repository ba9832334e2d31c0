/*
 * Checks one proxy record before it is announced. The checks common to the kinds come first, then
 * those of the plugin, then those of the concrete kind, and last the size of the message the
 * record turns into. The first problem ends the run, so the order decides which message a record
 * with several faults gets. The record must have its defaults filled in beforehand.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"

namespace tadmin::common::zel::pkg::config::v1::validation {

namespace {

namespace errors = util::errors;

errors::Result<void> ValidateDomains(const DomainConfig& d) {
  if (d.SubDomain.empty() && d.CustomDomains.empty()) {
    return errors::Fail("subdomain and custom domains should not be both empty");
  }
  return {};
}

// Dispatch is by dynamic type. Unlike plugin options, a kind not named here is refused, so a new
// proxy kind must be added even if it has nothing to check.
errors::Result<void> ValidateKind(const ProxyConfigurer& c) {
  if (auto* p = dynamic_cast<const HTTPProxyConfig*>(&c)) return ValidateDomains(p->Domains);
  if (auto* p = dynamic_cast<const HTTPSProxyConfig*>(&c)) return ValidateDomains(p->Domains);
  if (auto* p = dynamic_cast<const TCPMuxProxyConfig*>(&c)) {
    if (auto r = ValidateDomains(p->Domains); !r) return r;
    if (p->Multiplexer != kTCPMultiplexerHTTPConnect) return errors::Fail("not support multiplexer: " + p->Multiplexer);
    return {};
  }
  if (dynamic_cast<const TCPProxyConfig*>(&c) || dynamic_cast<const UDPProxyConfig*>(&c) ||
      dynamic_cast<const STCPProxyConfig*>(&c) || dynamic_cast<const XTCPProxyConfig*>(&c) ||
      dynamic_cast<const SUDPProxyConfig*>(&c)) {
    return {};
  }
  return errors::Fail("unknown proxy config type");
}

// A proxy whose announcement cannot fit in one control frame could never
// be registered: refuse it here rather than fail on every retry.
errors::Result<void> ValidateMessageSize(const ProxyConfigurer& c) {
  msg::NewProxy m;
  c.MarshalToMsg(m);
  auto size = static_cast<std::int64_t>(util::jsonx::Marshal(m).size());
  // The limit is inclusive: with 10240 as the limit, a body of 10240 bytes passes and one of 10241
  // does not.
  if (size <= msg::kMaxMsgLength) return {};
  return errors::Fail("NewProxy message size " + std::to_string(size) + " is larger than limit " +
                      std::to_string(msg::kMaxMsgLength));
}

}  // namespace

errors::Result<void> ValidateProxyConfigurerForClient(const ProxyConfigurer& c) {
  const auto& base = c.GetBaseConfig();
  if (base.Name.empty()) return errors::Fail("name should not be empty");
  if (auto r = ValidateAnnotations(base.Annotations); !r) return r;

  const auto& t = base.Transport;
  if (!t.ProxyProtocolVersion.empty() && t.ProxyProtocolVersion != "v1" && t.ProxyProtocolVersion != "v2") {
    return errors::Fail("not support proxy protocol version: " + t.ProxyProtocolVersion);
  }
  // An empty mode is refused too, which is why defaults have to be in place before this call.
  if (t.BandwidthLimitMode != "client" && t.BandwidthLimitMode != "server") {
    return errors::Fail("bandwidth limit mode should be client or server");
  }
  // With a plugin set, the local port is not looked at, so even 70000 is accepted there.
  if (base.Backend.Plugin.Type.empty()) {
    if (auto r = ValidatePort(base.Backend.LocalPort, "localPort"); !r) {
      return errors::Fail("localPort: " + r.error().What());
    }
  }

  const auto& hc = base.HealthCheck;
  if (!hc.Type.empty() && hc.Type != "tcp" && hc.Type != "http") {
    return errors::Fail("not support health check type: " + hc.Type);
  }
  if (hc.Type == "http" && hc.Path.empty()) return errors::Fail("health check path should not be empty");

  if (const auto& plugin = base.Backend.Plugin; plugin.Options) {
    if (auto r = ValidateClientPluginOptions(*plugin.Options); !r) {
      return errors::Fail("plugin " + plugin.Type + ": " + r.error().What());
    }
  }
  // The kind goes first, so a record of an unknown kind is refused before it is marshalled.
  if (auto r = ValidateKind(c); !r) return r;
  return ValidateMessageSize(c);
}

}  // namespace tadmin::common::zel::pkg::config::v1::validation
