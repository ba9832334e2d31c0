// The own client's device heartbeat: presence and token renewal.
#include <chrono>

#include <nlohmann/json.hpp>

#include "lib/async/pools.h"
#include "lib/resp/codes.h"
#include "tarnvale-vpn-server/internal/core/own_client/own_client_api.h"
#include "tarnvale-vpn-server/internal/core/own_client/own_client_request.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/utils/response.h"

namespace tvpn::internal::core {

namespace asio = boost::asio;
using tv::http::Context;

namespace {
// A token with less than this left is renewed.
constexpr int64_t kRenewBeforeSeconds = 7 * 24 * 3600;
}  // namespace

asio::awaitable<void> Heartbeat(Context& c) {
  if (AnswerPreflight(c)) co_return;
  auto caller = co_await AdmitTokenCaller(c);
  // AdmitTokenCaller has already written the refusal into c.res, so an empty result only needs a
  // return.
  if (!caller) co_return;
  const utils::Claims& claims = caller->claims;

  model::FieldMap device;
  device.emplace_back("online", true);
  device.emplace_back("lastLoginAccountId", claims.AccountId);
  device.emplace_back("heartbeatTime", tv::record::Time::Now());
  // The job carries its own copies of the code and the fields, so nothing it reads on the pool
  // belongs to this coroutine's locals.
  auto upsert = [code = claims.DeviceCode, device = std::move(device)] {
    return model::UpsertDeviceByCode(code, device);
  };
  co_await tv::async::StorePool().RunBlocking(upsert);

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The boundary is 604800 seconds: a token with exactly that much left is kept and answered with
  // null data, while one with 604799 left falls through to renewal. A client therefore has to keep
  // its old token whenever the data is null.
  if (claims.ExpiresAt - now >= kRenewBeforeSeconds) {
    utils::ResponseOkForRawHttp(nullptr, c.res);
    co_return;
  }
  // The new token names the same account and device as the old one, so renewal never moves a
  // session to another device.
  auto token = utils::CreateToken(claims.AccountId, claims.DeviceCode);
  if (!token) {
    PrintTokenLine("token续期失败:", claims, token.error());
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, "token续期失败", c.res);
    co_return;
  }
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["token"] = *token;
  result["userInfo"] = UserInfo(caller->account);
  utils::ResponseOkForRawHttp(result, c.res);
}

}  // namespace tvpn::internal::core
