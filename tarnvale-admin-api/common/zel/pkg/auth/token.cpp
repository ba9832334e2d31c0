/*
 * Puts the token credential on messages. A login gets its key unconditionally, while a ping or a
 * new work connection gets a timestamp and key only if the matching scope was configured. The key
 * depends on the timestamp in the same message, so changing that stamp afterwards would leave the
 * two out of step.
 */
#include "tarnvale-admin-api/common/zel/pkg/auth/token.h"

#include <algorithm>
#include <chrono>

#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"

namespace tadmin::common::zel::pkg::auth {

namespace asio = boost::asio;

bool HasScope(const std::vector<std::string>& scopes, std::string_view scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

TokenAuthSetterVerifier::TokenAuthSetterVerifier(std::vector<std::string> additional_scopes, std::string token,
                                                 Clock now)
    : additionalAuthScopes_(std::move(additional_scopes)), token_(std::move(token)), now_(std::move(now)) {
  // An empty std::function cannot be called, so a missing clock is replaced here by system time in
  // whole seconds.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// The service has set the login's timestamp just before.
asio::awaitable<Result<void>> TokenAuthSetterVerifier::SetLogin(msg::Login& m) {
  m.PrivilegeKey = util::util::GetAuthKey(token_, m.Timestamp);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TokenAuthSetterVerifier::SetPing(msg::Ping& m) {
  if (HasScope(additionalAuthScopes_, kAuthScopeHeartBeats)) {
    // The stamp must come before the key computed from it; without the scope both fields stay as
    // the caller left them.
    m.Timestamp = now_();
    m.PrivilegeKey = util::util::GetAuthKey(token_, m.Timestamp);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& m) {
  if (HasScope(additionalAuthScopes_, kAuthScopeNewWorkConns)) {
    m.Timestamp = now_();
    m.PrivilegeKey = util::util::GetAuthKey(token_, m.Timestamp);
  }
  co_return Result<void>{};
}

}  // namespace tadmin::common::zel::pkg::auth
