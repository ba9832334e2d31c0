#pragma once
// What the credential setters need of the `auth` settings.
#include <map>
#include <string>
#include <vector>

namespace tadmin::common::zel::pkg::auth {

inline constexpr const char* kAuthScopeHeartBeats = "HeartBeats";
inline constexpr const char* kAuthScopeNewWorkConns = "NewWorkConns";

struct OidcClientSettings {
  std::string ClientID;
  std::string ClientSecret;
  std::string Audience;
  std::string Scope;
  std::string TokenEndpointURL;
  std::map<std::string, std::string> AdditionalEndpointParams;
};

struct AuthClientSettings {
  std::string Method = "token";           // "token" or "oidc"
  std::vector<std::string> AdditionalScopes;  // compared exactly
  std::string Token;
  OidcClientSettings OIDC;
};

}  // namespace tadmin::common::zel::pkg::auth
