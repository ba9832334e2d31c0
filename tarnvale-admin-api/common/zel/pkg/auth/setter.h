#pragma once
// Fills the credential of the messages that carry one: Login always, Ping
// and NewWorkConn when the settings' additional scopes ask for it.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/auth/settings.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::auth {

using util::errors::Result;

// Holds no mutable state: one setter serves every task of a service.
class Setter {
 public:
  virtual ~Setter() = default;
  virtual boost::asio::awaitable<Result<void>> SetLogin(msg::Login& m) = 0;
  virtual boost::asio::awaitable<Result<void>> SetNewWorkConn(msg::NewWorkConn& m) = 0;
  virtual boost::asio::awaitable<Result<void>> SetPing(msg::Ping& m) = 0;
};

// Fails only for a method other than "token" and "oidc".
Result<std::shared_ptr<Setter>> NewAuthSetter(const AuthClientSettings& cfg);

bool HasScope(const std::vector<std::string>& scopes, std::string_view scope);

}  // namespace tadmin::common::zel::pkg::auth
