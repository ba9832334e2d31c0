#pragma once
// Whether a name and password may log in (local hash or directory bind),
// and the password change of a directory account. Each step runs on the pool
// of its dependency (store, hashing, directory) within its time limit.
#include <expected>
#include <string>

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/async/worker_pool.h"
#include "lib/ldap/directory.h"
#include "lib/model/account.h"
#include "tarnvale-vpn-server/internal/model/store_call.h"

namespace tvpn::internal::model {

using tv::model::Account;
using tv::model::AccountSource;

inline constexpr const char* kAccountUnavailable = "账号已过期或已冻结";
inline constexpr const char* kWrongPassword = "密码错误";
inline constexpr const char* kUnsupportedSource = "不支持的认证方式";
inline constexpr const char* kLdapNoUser = "用户不存在";
inline constexpr const char* kLdapManyUsers = "存在多个同名用户";
inline constexpr const char* kLdapFrozen = "账号被冻结";
inline constexpr const char* kLdapBindFailed = "密码认证失败";
// Answered to the client, and recorded, when the database could not be asked.
inline constexpr const char* kServiceUnavailable = "服务暂不可用，请稍后重试";
inline constexpr const char* kStoreUnavailable = "数据库不可用";
// Answered when a password check found no turn: this address already has as
// many checks waiting as it may, for this account or in all.
inline constexpr const char* kTooManyChecks = "登录请求过多，请稍后再试";

// Why a login may not go on. `store` marks a database failure: the account
// was not refused, it could not be looked at. `busy`: the password check
// found no turn (kTooManyChecks).
struct LoginFailure {
  std::string text;
  bool store = false;
  bool busy = false;
};

// An account that may open a tunnel: active, and its expiry time, when it
// has one, still ahead.
bool MayOpenTunnel(const Account& account, tv::record::Time now);

// The login handlers' check: the account on the store's pool, a local
// account's hash on the hashing pool, a directory account's bind on the
// directory's pool; the account checked is the result. `source` is the
// client's address: the hashing and the directory's checks are shared out
// by account, by source and by the two together, so one account or one
// address cannot take them from everyone else, and a source guessing an
// account waits behind its own checks, not another source. A check waits
// for its turn at most the check's wait; once it has one it runs to its
// end, within the directory's own limits. `failures`: the source's recent
// failures for the name, which put its check behind those of sources with
// fewer. The store calls take from `budget`. A local account's record may
// be lib/digest/password.h's form or the legacy MD5 one; a legacy record
// that matches is rewritten in the current form.
boost::asio::awaitable<std::expected<Account, LoginFailure>> CheckAccountOnPools(std::string name,
                                                                                std::string password,
                                                                                std::string source,
                                                                                StoreBudget& budget,
                                                                                int failures = 0);
// The same, blocking the calling thread until it is done (never an I/O thread).
std::expected<void, LoginFailure> CheckAccount(const std::string& name, const std::string& password);
// Whether CheckAccount's refusal is a wrong name or password, which the
// login throttle counts (a store or directory fault is not).
bool IsGuessFailure(const LoginFailure& failure);
// The password change of a directory account, on the directory's pool.
boost::asio::awaitable<std::expected<void, std::string>> UpdateLdapAccountPasswordOnPool(std::string name,
                                                                                         std::string password,
                                                                                         std::string base_dn);
// The shares of a password check of the account (its id) from `source`,
// an IPv6 source by its /64 (an empty source takes no share).
std::vector<tv::async::Share> PasswordCheckShares(const std::string& account, const std::string& source);
std::expected<void, std::string> UpdateLdapAccountPassword(const std::string& name, const std::string& password,
                                                           const std::string& base_dn);

// The directory steps with the account source already read.
std::expected<void, std::string> CheckLdapWithSource(const AccountSource& src, const std::string& name,
                                                     const std::string& password, const std::string& base_dn);
std::expected<void, std::string> UpdateLdapPasswordWithSource(const AccountSource& src, const std::string& name,
                                                              const std::string& password,
                                                              const std::string& base_dn);

// The value written to unicodePwd: the password in double quotes as
// UTF-16LE without a byte-order mark. Fails on invalid UTF-8.
std::expected<std::string, std::string> EncodeUnicodePwd(const std::string& password);
// RFC 4515 escaping of a value placed in a search filter.
using tv::ldap::EscapeFilterValue;

}  // namespace tvpn::internal::model
