/*
 * Holds the common path of the token routes: the cross-origin headers go on first, then the token
 * is parsed, its account looked up and the device's authorisation checked, each step running only
 * if the one before it succeeded. AdmitTokenCaller joins these steps and turns a failure into the
 * answer, while the narrower functions return the error for the caller to handle. The rest shapes
 * answers and supports logins: the client record, the peer address, and the process-wide throttle
 * and busy-login lines, which are the state shared between requests.
 */
#include "tarnvale-vpn-server/internal/core/own_client/own_client_request.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/plog/plog.h"
#include "lib/resp/codes.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/model/store_call.h"
#include "tarnvale-vpn-server/internal/utils/internal_ip.h"
#include "tarnvale-vpn-server/internal/utils/response.h"
#include "tarnvale-vpn-server/internal/utils/source_lines.h"

namespace tvpn::internal::core {

namespace asio = boost::asio;

bool AnswerPreflight(tv::http::Context& c) {
  // Set before the method is looked at, so that real requests and their error answers carry the
  // headers too, not just the preflight.
  c.res.headers.Set("Access-Control-Allow-Origin", "*");
  c.res.headers.Set("Access-Control-Allow-Headers", "*");
  if (c.req.method != "OPTIONS") return false;
  c.res.status = 200;
  c.res.body.clear();
  return true;
}

std::expected<utils::Claims, std::string> ReadClientToken(const tv::http::Request& req) {
  std::string token(req.headers.Get("X-Access-Token"));
  if (token.empty()) return std::unexpected(std::string(kNoToken));
  return utils::ParseToken(token);
}

void PrintTokenLine(const char* what, const utils::Claims& claims, const std::string& error) {
  fmt::print("{} {} {} {}\n", what, claims.AccountId, claims.DeviceCode, error);
  // Standard output is usually block-buffered when it is not a terminal; without the flush the
  // line could appear much later.
  std::fflush(stdout);
}

asio::awaitable<model::StoreResult<model::Account>> FindTokenAccount(const utils::Claims& claims) {
  auto job = [id = claims.AccountId] { return model::GetAccountById(id); };
  co_return co_await model::StoreCall(job);
}

asio::awaitable<model::StoreResult<model::Account>> FindTokenAccount(const utils::Claims& claims,
                                                                     model::StoreBudget& budget) {
  auto job = [id = claims.AccountId] { return model::GetAccountById(id); };
  co_return co_await model::StoreCall(job, budget);
}

asio::awaitable<std::expected<model::Account, std::string>> TokenAccount(const utils::Claims& claims) {
  auto account = co_await FindTokenAccount(claims);
  if (!account) {
    // A missing account and a failed lookup give the client the same text; the store's own error
    // shows only in this printed line.
    PrintTokenLine("账号标识非法:", claims, account.error().text);
    co_return std::unexpected(std::string(kBadAccountId));
  }
  co_return std::move(*account);
}

asio::awaitable<std::expected<model::Account, std::string>> TokenAccountAndDevice(const utils::Claims& claims) {
  auto account = co_await TokenAccount(claims);
  if (!account) co_return account;
  auto job = [id = claims.AccountId, code = claims.DeviceCode] {
    return model::GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(id, code);
  };
  auto auth = co_await model::StoreCall(job);
  if (!auth) {
    PrintTokenLine("设备标识非法:", claims, auth.error().text);
    co_return std::unexpected(std::string(kBadDeviceId));
  }
  // Exactly 1 passes: a record with status 0 or 2 is refused here although it exists, and without
  // a printed line.
  if (auth->Status != 1) co_return std::unexpected(std::string(kDeviceNotEnabled));
  co_return account;
}

asio::awaitable<std::optional<TokenCaller>> AdmitTokenCaller(tv::http::Context& c) {
  auto claims = ReadClientToken(c.req);
  if (!claims) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, claims.error(), c.res);
    co_return std::nullopt;
  }
  auto account = co_await TokenAccountAndDevice(*claims);
  if (!account) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, account.error(), c.res);
    co_return std::nullopt;
  }
  co_return TokenCaller{std::move(*claims), std::move(*account)};
}

nlohmann::ordered_json UserInfo(model::Account account) {
  // The parameter is a copy, so emptying the password leaves the caller's account untouched.
  account.Password.clear();
  return tv::record::ToJson(account);
}

nlohmann::ordered_json LoginAnswer(const model::Account& account, const std::string& token) {
  std::string internal_addr;
  if (auto ip = utils::GetInternalIp()) internal_addr = *ip + config::Get().ServerAddr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["systemInfo"] = nlohmann::ordered_json{{"internalAddr", internal_addr}};
  out["token"] = token;
  out["userInfo"] = UserInfo(account);
  return out;
}

std::string ClientIp(const tv::http::Request& req) {
  std::string_view addr = req.remote_addr;
  // For "[2001:db8::1]:5000" the bracket closes at index 12, so 11 characters from index 1 give
  // "2001:db8::1". With no closing bracket everything after the first one is kept.
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(addr.substr(0, addr.find(':')));
}

tv::throttle::Table& LoginThrottle() {
  // Built on first use and shared by all requests, so that failures seen by one request hold back
  // the next.
  static tv::throttle::Table table;
  return table;
}

void PrintBusyLogin(const std::string& source, const std::string& name, const std::string& why) {
  // A few sources a minute get a line of their own; a flood from more is
  // one count.
  constexpr auto kEvery = std::chrono::seconds(60);
  constexpr std::size_t kSources = 64;
  // Guards both `lines` and `swept`, which concurrent logins share.
  static std::mutex mu;
  static utils::SourceLines lines(kEvery, kSources);
  static std::chrono::steady_clock::time_point swept = std::chrono::steady_clock::now();
  std::vector<std::string> held;
  std::optional<std::string> line;
  {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    // No timer runs this: the held counts are swept by the first call that comes 60 seconds or
    // more after the last sweep.
    if (now - swept >= kEvery) {
      held = lines.Sweep();
      swept = now;
    }
    line = lines.Line(tv::throttle::SourceKey(source), fmt::format("login of {} from {}: {}", name, source, why));
  }
  // Printed after the lock is released, so slow output does not make other refused logins wait.
  for (const auto& l : held) tv::plog::Println("logins refused for no turn: " + l);
  if (line) tv::plog::Println(*line);
}

}  // namespace tvpn::internal::core
