/*
 * Checks one visitor record, first the fields shared by the kinds, then what its concrete type
 * demands, and returns at the first problem. It expects a completed record: an xtcp visitor with
 * an empty protocol is refused here, while completion would have filled in "quic".
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/validation.h"

namespace tadmin::common::zel::pkg::config::v1::validation {

util::errors::Result<void> ValidateVisitorConfigurer(const VisitorConfigurer& c) {
  namespace errors = util::errors;
  const auto& base = c.GetBaseConfig();
  if (base.Name.empty()) return errors::Fail("name is required");
  if (base.ServerName.empty()) return errors::Fail("server name is required");
  // Only 0 means unset; a negative port is left to the listener.
  if (base.BindPort == 0) return errors::Fail("bind port is required");

  if (auto* x = dynamic_cast<const XTCPVisitorConfig*>(&c)) {
    if (x->Protocol != "kcp" && x->Protocol != "quic") return errors::Fail("protocol should be kcp or quic");
    return {};
  }
  if (dynamic_cast<const STCPVisitorConfig*>(&c) || dynamic_cast<const SUDPVisitorConfig*>(&c)) return {};
  // A new visitor kind is refused here until it gets a branch above.
  return errors::Fail("unknown visitor config type");
}

}  // namespace tadmin::common::zel::pkg::config::v1::validation
