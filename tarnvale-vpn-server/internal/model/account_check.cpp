/*
 * Checks a name and password against a stored hash or an LDAP directory, and writes new passwords
 * to that directory. CheckAccountOnPools loads the account, then picks the hash pool or the
 * directory pool by its Source, with one StoreBudget shared by the login's store calls.
 * CheckAccount drives the same coroutine for blocking callers. On the directory side, login and
 * password change both go through Connect and then FindUser, in that order, since the search runs
 * under the service account's bind.
 */
#include "tarnvale-vpn-server/internal/model/account_check.h"

#include <algorithm>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/async/pools.h"
#include "lib/digest/password.h"
#include "lib/ldap/directory.h"
#include "lib/throttle/throttle.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/model/store_call.h"

namespace tvpn::internal::model {
namespace {

namespace asio = boost::asio;
using tv::async::Turn;
using tv::async::Unfinished;
using tv::ldap::Connection;

// A connection to the account source's directory, bound as its service account.
std::expected<Connection, std::string> Connect(const AccountSource& src) {
  const config::Settings& cfg = config::Get();
  // Both limits come from the settings and bound how long a silent directory can hold the calling
  // thread.
  auto conn = Connection::Open(src.LdapUrl, {.connect = cfg.LdapConnectLimit, .operation = cfg.LdapOperationLimit});
  if (!conn) return std::unexpected(conn.error());
  if (auto bound = conn->Bind(src.LdapUserName, src.LdapPassword); !bound) return std::unexpected(bound.error());
  return conn;
}

// What is kept of a search hit: the name to bind as or modify, and a flag value read before the
// user's own bind is tried.
struct Entry {
  std::string dn;
  std::string user_account_control;  // first value, empty when absent
};

// Finds the one entry of the name below base_dn on a bound connection.
std::expected<Entry, std::string> FindUser(Connection& ld, const AccountSource& src, const std::string& name,
                                           const std::string& base_dn) {
  std::string attr;
  // With exceptions off, malformed JSON gives a discarded value, for which is_object() is false,
  // instead of a throw.
  auto map = nlohmann::json::parse(src.LdapAttributeMap, nullptr, false);
  if (map.is_object() && map.contains("username") && map["username"].is_string())
    attr = map["username"].get<std::string>();
  // LdapFilter goes in as written, so it must carry its own parentheses: "(objectClass=person)"
  // with attribute uid and name li gives "(&(objectClass=person)(uid=li))". The name is escaped
  // because a bare "*" or ")" would act as filter syntax.
  std::string filter = "(&" + src.LdapFilter + "(" + attr + "=" + EscapeFilterValue(name) + "))";
  auto found = ld.Search(base_dn, filter);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::unexpected(std::string(kLdapNoUser));
  // Several hits are refused rather than the first being taken, as the bind or change that follows
  // needs one definite entry.
  if (found->size() > 1) return std::unexpected(std::string(kLdapManyUsers));
  return Entry{found->front().dn, found->front().First("userAccountControl")};
}

// A check that has not found its turn within the wait never runs; one that
// has is waited for, its own limits bounding it. A source's recent failures
// put its check behind those of sources with fewer.
Turn PasswordTurn(const std::string& account_id, const std::string& source, int failures) {
  // The deadline is counted from this call, so a Turn should be built right before it is handed to
  // a pool. The clamp matters for the rank: -1 cast to unsigned would become 4294967295.
  return Turn{.start_by = tv::async::Clock::now() + config::Get().PasswordCheckWait,
              .shares = PasswordCheckShares(account_id, source),
              .rank = static_cast<unsigned>(std::max(failures, 0))};
}

// A check that found no turn: too many waiting, or none free within the wait.
LoginFailure NoTurn(Unfinished why) {
  if (why == Unfinished::kBusy) return LoginFailure{kTooManyChecks, false, true};
  return LoginFailure{fmt::format("{}: no turn within {} ms", kTooManyChecks, config::Get().PasswordCheckWait.count()),
                      false, true};
}

// The old record proved the password: store it in the current form. A
// failure keeps the old record, which still works.
asio::awaitable<void> UpgradeRecord(std::string account_id, std::string name, std::string password,
                                    std::string source, StoreBudget& budget) {
  // Collects the failure of whichever step went wrong; still empty at the end means the new record
  // was stored.
  std::string why;
  auto rehash = [password] { return tv::digest::HashPassword(password); };
  // Rank starts from zero failures again, since this password has just been proved right.
  Turn turn = PasswordTurn(account_id, source, 0);
  auto hash = co_await tv::async::HashPool().Run(rehash, std::move(turn));
  if (!hash) {
    why = NoTurn(hash.error()).text;
  } else if (!*hash) {
    why = hash->error();
  } else {
    // The result has two layers: the outer one says whether the job got to run, the inner one
    // whether hashing worked. **hash is the new record.
    auto write = [account_id, record = **hash] { return UpdateLocalAccountPassword(account_id, record); };
    if (auto written = co_await StoreCall(write, budget); !written) why = written.error().text;
  }
  if (why.empty()) co_return;
  fmt::print("账号密码升级失败: {} {}\n", name, why);
  std::fflush(stdout);
}

}  // namespace

// Wraps the password in double quotes and converts UTF-8 to UTF-16 little-endian, the form Active
// Directory takes for unicodePwd. The password "a" becomes the bytes 22 00 61 00 22 00.
std::expected<std::string, std::string> EncodeUnicodePwd(const std::string& password) {
  std::string quoted = "\"" + password + "\"";
  std::string out;
  // Writes one 16-bit unit, low byte first; u must be below 0x10000, which the surrogate split
  // further down ensures.
  auto put = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < quoted.size();) {
    unsigned char c = quoted[i];
    uint32_t cp;
    size_t len;
    // The lead byte gives the length and the top bits. For C3 A9, cp starts as 3 and the loop
    // below makes it 3 << 6 | 0x29 = 0xE9.
    if (c < 0x80) cp = c, len = 1;
    else if ((c & 0xe0) == 0xc0) cp = c & 0x1f, len = 2;
    else if ((c & 0xf0) == 0xe0) cp = c & 0x0f, len = 3;
    else if ((c & 0xf8) == 0xf0) cp = c & 0x07, len = 4;
    else return std::unexpected(std::string("password is not valid UTF-8"));
    // Keeps the loop below inside the string. A sequence cut short by one byte at the password's
    // end gets past this, but then meets the closing quote, which is no continuation byte.
    if (i + len > quoted.size()) return std::unexpected(std::string("password is not valid UTF-8"));
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = quoted[i + k];
      if ((cc & 0xc0) != 0x80) return std::unexpected(std::string("password is not valid UTF-8"));
      cp = cp << 6 | (cc & 0x3f);
    }
    // Smallest code point allowed for each length, indexed by len. It refuses overlong forms: C0
    // AF decodes to 0x2F, below the 0x80 needed for two bytes. The same test refuses surrogates
    // and values past 0x10FFFF.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return std::unexpected(std::string("password is not valid UTF-8"));
    if (cp >= 0x10000) {
      // Split into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives 0xD83D and
      // 0xDE00.
      cp -= 0x10000;
      put(0xd800 | (cp >> 10));
      put(0xdc00 | (cp & 0x3ff));
    } else {
      put(cp);
    }
    i += len;
  }
  return out;
}

// A zero ExpireTime means no expiry. One equal to now has already expired.
bool MayOpenTunnel(const Account& account, tv::record::Time now) {
  return account.Status == tv::model::kAccountActive && (account.ExpireTime.IsZero() || account.ExpireTime.ms > now.ms);
}

// Without a source the check counts against the account alone; with one it also counts against the
// pair and the source.
std::vector<tv::async::Share> PasswordCheckShares(const std::string& account, const std::string& source) {
  std::vector<tv::async::Share> shares = {{tv::async::kShareAccount, account}};
  if (source.empty()) return shares;
  std::string from = tv::throttle::SourceKey(source);
  // The NUL keeps pairs apart that would otherwise join to the same text, such as "ab" + "c" and
  // "a" + "bc". This line copies from, so it must stay ahead of the move below.
  shares.push_back({tv::async::kShareAccountSource, account + '\0' + from});
  shares.push_back({tv::async::kShareSource, std::move(from)});
  return shares;
}

// The strings are taken by value because the coroutine suspends; budget is a reference and must
// outlive it. Jobs capture copies of what they read on pool threads.
asio::awaitable<std::expected<Account, LoginFailure>> CheckAccountOnPools(std::string name, std::string password,
                                                                        std::string source, StoreBudget& budget,
                                                                        int failures) {
  auto find = [name] { return GetAccountByName(name); };
  auto account = co_await StoreCall(find, budget);
  if (!account) {
    // An unknown name is a login failure; any other store error sets the store flag, which
    // IsGuessFailure excludes.
    if (account.error().not_found) co_return std::unexpected(LoginFailure{kAccountUnavailable});
    co_return std::unexpected(LoginFailure{account.error().text, true});
  }
  const std::string account_id = account->Id.Hex();
  if (account->Source == "local") {
    auto verify = [password, stored = account->Password, salt = config::Get().AccountSalt] {
      return tv::digest::VerifyPassword(password, stored, salt);
    };
    Turn turn = PasswordTurn(account_id, source, failures);
    auto match = co_await tv::async::HashPool().Run(verify, std::move(turn));
    if (!match) co_return std::unexpected(NoTurn(match.error()));
    if (*match == tv::digest::PasswordMatch::No) co_return std::unexpected(LoginFailure{kWrongPassword});
    // Awaited before the login is answered, but its outcome does not change the answer.
    if (*match == tv::digest::PasswordMatch::YesLegacy)
      co_await UpgradeRecord(account_id, name, password, source, budget);
    co_return std::move(*account);
  }
  if (account->Source == "ldap") {
    auto read_source = [] { return GetAccountSourceSetting(); };
    auto src = co_await StoreCall(read_source, budget);
    // A missing source setting is not flagged as a store failure, other errors are.
    if (!src) co_return std::unexpected(LoginFailure{src.error().text, !src.error().not_found});
    auto bind = [src = std::move(*src), name, password, base = account->BaseDN] {
      return CheckLdapWithSource(src, name, password, base);
    };
    Turn turn = PasswordTurn(account_id, source, failures);
    auto checked = co_await tv::async::DirectoryPool().Run(bind, std::move(turn));
    // No turn within the wait: the directory's threads are all held by a
    // slow or silent directory, a directory failure.
    if (!checked && checked.error() == Unfinished::kTimedOut)
      co_return std::unexpected(LoginFailure{tv::ldap::TimedOut(config::Get().PasswordCheckWait)});
    if (!checked) co_return std::unexpected(NoTurn(checked.error()));
    // The outer result was the turn, this inner one is the directory's verdict.
    if (!*checked) co_return std::unexpected(LoginFailure{checked->error()});
    co_return std::move(*account);
  }
  co_return std::unexpected(LoginFailure{kUnsupportedSource});
}

std::expected<void, LoginFailure> CheckAccount(const std::string& name, const std::string& password) {
  asio::io_context io;
  StoreBudget budget(config::Get().LoginStoreBudget);
  // The empty source leaves the account share alone in the Turn.
  auto done = asio::co_spawn(io, CheckAccountOnPools(name, password, "", budget), asio::use_future);
  // Runs the coroutine on this thread until it ends. Calling get() first would wait forever, as
  // nothing else drives io.
  io.run();
  auto r = done.get();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Matches whole texts, so a message with anything added to the constant no longer counts.
bool IsGuessFailure(const LoginFailure& failure) {
  const std::string& e = failure.text;
  return !failure.store && (e == kWrongPassword || e == kAccountUnavailable || e == kLdapNoUser || e == kLdapBindFailed);
}

std::expected<void, std::string> CheckLdapWithSource(const AccountSource& src, const std::string& name,
                                                     const std::string& password, const std::string& base_dn) {
  // Two binds on one connection: the service account finds the entry, then the user's DN and
  // password are tried.
  auto ld = Connect(src);
  if (!ld) return std::unexpected(ld.error());
  auto entry = FindUser(*ld, src, name, base_dn);
  if (!entry) return std::unexpected(entry.error());
  // The client refuses an empty password without sending it.
  if (ld->Bind(entry->dn, password)) return {};
  // Consulted after a failed bind, using the value the service account read earlier; kLdapFrozen
  // is not among the texts IsGuessFailure counts.
  if (entry->user_account_control == "514") return std::unexpected(std::string(kLdapFrozen));
  return std::unexpected(std::string(kLdapBindFailed));
}

std::expected<void, std::string> UpdateLdapAccountPassword(const std::string& name, const std::string& password,
                                                           const std::string& base_dn) {
  auto src = GetAccountSourceSetting();
  if (!src) return std::unexpected(src.error().text);
  return UpdateLdapPasswordWithSource(*src, name, password, base_dn);
}

std::expected<void, std::string> UpdateLdapPasswordWithSource(const AccountSource& src, const std::string& name,
                                                              const std::string& password,
                                                              const std::string& base_dn) {
  auto ld = Connect(src);
  if (!ld) return std::unexpected(ld.error());
  auto entry = FindUser(*ld, src, name, base_dn);
  if (!entry) return std::unexpected(entry.error());
  // Encoding comes before the write, so a password that is not valid UTF-8 leaves the entry
  // untouched.
  auto value = EncodeUnicodePwd(password);
  if (!value) return std::unexpected(value.error());
  // The connection is still bound as the service account, so the change uses its rights and needs
  // no old password.
  return ld->Replace(entry->dn, "unicodePwd", *value);
}

// Not a coroutine itself: the job is built here and only the pool's
// awaitable is returned. The directory's own limits bound it.
boost::asio::awaitable<std::expected<void, std::string>> UpdateLdapAccountPasswordOnPool(std::string name,
                                                                                         std::string password,
                                                                                         std::string base_dn) {
  auto job = [name = std::move(name), password = std::move(password), base_dn = std::move(base_dn)] {
    return UpdateLdapAccountPassword(name, password, base_dn);
  };
  return tv::async::DirectoryPool().RunBlocking(job);
}

}  // namespace tvpn::internal::model
