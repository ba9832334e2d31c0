/*
 * Turns the OIDC settings into a client-credentials grant and puts the resulting access token into
 * outgoing messages. Each setter awaits AccessToken and writes PrivilegeKey only on success, so a
 * failed fetch leaves the message as it was.
 */
#include "tarnvale-admin-api/common/zel/pkg/auth/oidc.h"

namespace tadmin::common::zel::pkg::auth {

namespace asio = boost::asio;

ClientCredentialsConfig OidcGrantConfig(const OidcClientSettings& cfg) {
  ClientCredentialsConfig g;
  g.ClientID = cfg.ClientID;
  g.ClientSecret = cfg.ClientSecret;
  g.TokenURL = cfg.TokenEndpointURL;
  // The list is never empty, so the form always has a scope field, and it replaces a scope given
  // among the extra parameters.
  g.Scopes = {cfg.Scope};
  for (const auto& [k, v] : cfg.AdditionalEndpointParams) g.EndpointParams[k] = {v};
  // Set after the loop, so a non-empty audience wins over an "audience" extra parameter.
  if (!cfg.Audience.empty()) g.EndpointParams["audience"] = {cfg.Audience};
  return g;
}

OidcAuthProvider::OidcAuthProvider(std::vector<std::string> additional_scopes, ClientCredentialsConfig token_generator)
    : additionalAuthScopes_(std::move(additional_scopes)), tokenGenerator_(std::move(token_generator)) {}

asio::awaitable<Result<std::string>> OidcAuthProvider::AccessToken() {
  auto token = co_await FetchClientCredentialsToken(tokenGenerator_);
  if (!token) co_return util::errors::Fail("couldn't generate OIDC token for login: " + token.error().What());
  co_return token;
}

asio::awaitable<Result<void>> OidcAuthProvider::SetLogin(msg::Login& m) {
  auto token = co_await AccessToken();
  if (!token) co_return std::unexpected(token.error());
  m.PrivilegeKey = *token;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OidcAuthProvider::SetPing(msg::Ping& m) {
  // Without the scope this succeeds with no request made and the message unchanged.
  if (!HasScope(additionalAuthScopes_, kAuthScopeHeartBeats)) co_return Result<void>{};
  auto token = co_await AccessToken();
  if (!token) co_return std::unexpected(token.error());
  m.PrivilegeKey = *token;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> OidcAuthProvider::SetNewWorkConn(msg::NewWorkConn& m) {
  if (!HasScope(additionalAuthScopes_, kAuthScopeNewWorkConns)) co_return Result<void>{};
  auto token = co_await AccessToken();
  if (!token) co_return std::unexpected(token.error());
  m.PrivilegeKey = *token;
  co_return Result<void>{};
}

}  // namespace tadmin::common::zel::pkg::auth
