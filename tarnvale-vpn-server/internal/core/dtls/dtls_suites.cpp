/*
 * Walks the client's list from the left by cutting the view after each colon; names must match
 * exactly, and an empty list falls through to the default.
 */
#include "tarnvale-vpn-server/internal/core/dtls/dtls_suites.h"

namespace tvpn::internal::core {

std::string checkDtls12Ciphersuite(std::string_view offered) {
  while (true) {
    size_t colon = offered.find(':');
    std::string_view name = offered.substr(0, colon);
    if (name == "ECDHE-RSA-AES256-GCM-SHA384" || name == "ECDHE-RSA-AES128-GCM-SHA256") return std::string(name);
    if (colon == std::string_view::npos) break;
    offered.remove_prefix(colon + 1);
  }
  return kDtlsDefaultSuite;
}

}  // namespace tvpn::internal::core
