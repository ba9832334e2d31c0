#pragma once
// The "oidc" method: the credential is an access token from the token
// endpoint, fetched anew for every message.
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/auth/client_credentials.h"
#include "tarnvale-admin-api/common/zel/pkg/auth/setter.h"

namespace tadmin::common::zel::pkg::auth {

class OidcAuthProvider final : public Setter {
 public:
  OidcAuthProvider(std::vector<std::string> additional_scopes, ClientCredentialsConfig token_generator);

  boost::asio::awaitable<Result<void>> SetLogin(msg::Login& m) override;
  boost::asio::awaitable<Result<void>> SetNewWorkConn(msg::NewWorkConn& m) override;
  boost::asio::awaitable<Result<void>> SetPing(msg::Ping& m) override;

  const ClientCredentialsConfig& TokenGenerator() const { return tokenGenerator_; }

 private:
  boost::asio::awaitable<Result<std::string>> AccessToken();

  std::vector<std::string> additionalAuthScopes_;
  ClientCredentialsConfig tokenGenerator_;
};

// The grant the settings describe: the configured scope as the one scope
// (also when empty), every extra parameter, and the audience when set.
ClientCredentialsConfig OidcGrantConfig(const OidcClientSettings& cfg);

}  // namespace tadmin::common::zel::pkg::auth
