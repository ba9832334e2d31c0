// Password change of the own client's account, local or in the directory.
#include <string>
#include <string_view>

#include "lib/async/pools.h"
#include "lib/digest/password.h"
#include "lib/resp/codes.h"
#include "lib/text/trim.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/own_client/own_client_api.h"
#include "tarnvale-vpn-server/internal/core/own_client/own_client_request.h"
#include "tarnvale-vpn-server/internal/model/account_check.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/model/store_call.h"
#include "tarnvale-vpn-server/internal/utils/check_param.h"
#include "tarnvale-vpn-server/internal/utils/response.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

constexpr size_t kMinPasswordLength = 8;

struct PasswordRequest {
  std::string Password, ConfirmPassword;
  static constexpr const char* kTypeName = "";
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("Password", r.Password, {.json = "password", .validate = "required"});
    v.Text("ConfirmPassword", r.ConfirmPassword, {.json = "confirmPassword", .validate = "required"});
  }
};

// The write for the account's source; the error is the answer's detail.
asio::awaitable<std::expected<void, std::string>> StorePassword(const model::Account& account,
                                                               const std::string& password, const std::string& source) {
  if (account.Source == "local") {
    // scrypt is slow on purpose: it takes its turn on the hashing pool as a login's check does.
    auto hash_job = [password] { return tv::digest::HashPassword(password); };
    tv::async::Turn turn{.start_by = tv::async::Clock::now() + config::Get().PasswordCheckWait,
                         .shares = model::PasswordCheckShares(account.Id.Hex(), source)};
    auto hash = co_await tv::async::HashPool().Run(hash_job, std::move(turn));
    if (!hash) co_return std::unexpected(std::string(model::kTooManyChecks));
    if (!*hash) co_return std::unexpected(hash->error());
    auto write = [id = account.Id.Hex(), record = **hash] { return model::UpdateLocalAccountPassword(id, record); };
    auto written = co_await model::StoreCall(write);
    if (!written) co_return std::unexpected(written.error().text);
    co_return std::expected<void, std::string>{};
  }
  if (account.Source == "ldap") {
    auto update = model::UpdateLdapAccountPasswordOnPool(account.Name, password, account.BaseDN);
    co_return co_await std::move(update);
  }
  co_return std::unexpected(std::string("此账号无法修改密码"));
}

}  // namespace

asio::awaitable<void> UpdatePassword(Context& c) {
  if (AnswerPreflight(c)) co_return;
  PasswordRequest in;
  if (auto e = utils::CheckParamForRawHttp(in, c.req)) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, *e, c.res);
    co_return;
  }
  // The password checks come before the token check.
  if (in.Password != in.ConfirmPassword) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, "两次输入的密码不一样", c.res);
    co_return;
  }
  if (tv::text::TrimSpace(in.Password).size() < kMinPasswordLength) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, "密码长度不能低于8位", c.res);
    co_return;
  }
  // As for the token login, the token's device must still be allowed.
  auto caller = co_await AdmitTokenCaller(c);
  if (!caller) co_return;
  const model::Account& account = caller->account;
  // An account held by the login throttle from this address is not changed from it either.
  if (auto left = LoginThrottle().Held(ClientIp(c.req), account.Name); left.count() > 0) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, tv::throttle::HeldMessage(left), c.res);
    co_return;
  }
  auto stored = co_await StorePassword(account, in.Password, ClientIp(c.req));
  if (!stored) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, stored.error(), c.res);
    co_return;
  }
  utils::ResponseOkForRawHttp(nullptr, c.res);
}

}  // namespace tvpn::internal::core
