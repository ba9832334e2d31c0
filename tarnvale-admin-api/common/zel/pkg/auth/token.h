/*
 * Declares the setter that authenticates messages with a shared token, together with the scopes
 * and the clock it works from.
 */
#pragma once
// The "token" method: the credential is GetAuthKey(token, timestamp).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/auth/setter.h"

namespace tadmin::common::zel::pkg::auth {

class TokenAuthSetterVerifier final : public Setter {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  TokenAuthSetterVerifier(std::vector<std::string> additional_scopes, std::string token, Clock now = {});

  boost::asio::awaitable<Result<void>> SetLogin(msg::Login& m) override;
  boost::asio::awaitable<Result<void>> SetNewWorkConn(msg::NewWorkConn& m) override;
  boost::asio::awaitable<Result<void>> SetPing(msg::Ping& m) override;

 private:
  // Matched by exact string, and not consulted for a login.
  std::vector<std::string> additionalAuthScopes_;
  std::string token_;
  // The constructor fills this in when none is given, so the setters call it without a check.
  Clock now_;
};

}  // namespace tadmin::common::zel::pkg::auth
