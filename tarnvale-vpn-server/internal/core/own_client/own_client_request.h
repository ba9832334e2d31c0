#pragma once
// The steps the own client's JSON handlers share: the cross-origin
// preamble, the client token of X-Access-Token, the account and device
// checks, and the account record as the client sees it.
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/http/router.h"
#include "lib/throttle/throttle.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/utils/token.h"

namespace tvpn::internal::model {
class StoreBudget;
}  // namespace tvpn::internal::model

namespace tvpn::internal::core {

inline constexpr const char* kNoToken = "token不存在";
inline constexpr const char* kBadAccountId = "账号标识非法";
inline constexpr const char* kBadDeviceId = "设备标识非法";
inline constexpr const char* kDeviceNotEnabled = "设备未启用";

// Sets the two cross-origin headers; answers OPTIONS with 200 and an empty
// body and then returns true.
bool AnswerPreflight(tv::http::Context& c);

// The claims of the bare token in X-Access-Token, or the detail of the
// 10000 answer ("token不存在" or the token's error text).
std::expected<utils::Claims, std::string> ReadClientToken(const tv::http::Request& req);

// The token's account with status 1, or the store's error: not found, or a
// failure to ask.
boost::asio::awaitable<model::StoreResult<model::Account>> FindTokenAccount(const utils::Claims& claims);
// The same, as a step of a login, taking from its budget.
boost::asio::awaitable<model::StoreResult<model::Account>> FindTokenAccount(const utils::Claims& claims,
                                                                            model::StoreBudget& budget);

// The token's account when it exists with status 1; otherwise prints
// "账号标识非法: <accountId> <deviceCode> <error>" and fails with "账号标识非法".
boost::asio::awaitable<std::expected<model::Account, std::string>> TokenAccount(const utils::Claims& claims);

// TokenAccount, then the device's authorisation must exist ("设备标识非法",
// printed like the account line) and be enabled ("设备未启用").
boost::asio::awaitable<std::expected<model::Account, std::string>> TokenAccountAndDevice(
    const utils::Claims& claims);

// The caller of a route that needs the client token: its claims and its
// account on an enabled device. None once the 10000 refusal (the token's,
// the account's or the device's error) is answered.
struct TokenCaller {
  utils::Claims claims;
  model::Account account;
};
boost::asio::awaitable<std::optional<TokenCaller>> AdmitTokenCaller(tv::http::Context& c);

// Prints "<what> <accountId> <deviceCode> <error>" on standard output.
void PrintTokenLine(const char* what, const utils::Claims& claims, const std::string& error);

// The account record with its password emptied, members in record order.
nlohmann::ordered_json UserInfo(model::Account account);

// The login answer: systemInfo.internalAddr, token, userInfo.
nlohmann::ordered_json LoginAnswer(const model::Account& account, const std::string& token);

// The client's address without its port.
std::string ClientIp(const tv::http::Request& req);

// The password-guessing throttle of both login paths and the password
// change: failures per (client address, account name) and per address.
tv::throttle::Table& LoginThrottle();

// A login of `name` from `source` refused because its password check found
// no turn (`why`): one line per source (an IPv6 one by its /64) a minute,
// the rest counted and told with that source's next line or, past the
// minute, with the next such refusal of any source.
void PrintBusyLogin(const std::string& source, const std::string& name, const std::string& why);

}  // namespace tvpn::internal::core
