/*
 * Picks the setter by the exact text of the method, so "Token" is refused; for "oidc" the settings
 * become a grant here, but no token is fetched until a message needs one.
 */
#include "tarnvale-admin-api/common/zel/pkg/auth/setter.h"

#include "tarnvale-admin-api/common/zel/pkg/auth/oidc.h"
#include "tarnvale-admin-api/common/zel/pkg/auth/token.h"

namespace tadmin::common::zel::pkg::auth {

Result<std::shared_ptr<Setter>> NewAuthSetter(const AuthClientSettings& cfg) {
  if (cfg.Method == "token") {
    return std::make_shared<TokenAuthSetterVerifier>(cfg.AdditionalScopes, cfg.Token);
  }
  if (cfg.Method == "oidc") {
    return std::make_shared<OidcAuthProvider>(cfg.AdditionalScopes, OidcGrantConfig(cfg.OIDC));
  }
  return util::errors::Fail("wrong method: '" + cfg.Method + "'");
}

}  // namespace tadmin::common::zel::pkg::auth
