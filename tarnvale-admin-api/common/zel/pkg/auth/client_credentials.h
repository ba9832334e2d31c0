#pragma once
// OAuth 2.0 client-credentials grant: POST to the token endpoint, give back
// the access token. Nothing is cached; every call asks the endpoint.
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::auth {

struct ClientCredentialsConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;  // http or https
  std::vector<std::string> Scopes;  // sent joined by blanks when not empty
  std::map<std::string, std::vector<std::string>> EndpointParams;
};

// The client's id and secret go first in a Basic authorization header and,
// when the endpoint refuses that, in the form body.
boost::asio::awaitable<util::errors::Result<std::string>> FetchClientCredentialsToken(
    const ClientCredentialsConfig& cfg);

}  // namespace tadmin::common::zel::pkg::auth
