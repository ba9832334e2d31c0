// Password login and token login of the own client.
#include <string>

#include <fmt/format.h>

#include "lib/plog/plog.h"
#include "lib/resp/codes.h"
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
using tv::record::Time;

// Without a type name the validator's texts name the field alone.
struct LoginRequest {
  std::string AccountName, Password, DeviceCode, Hostname, OS, KernelVersion, KernelArch, Platform,
      PlatformFamily, PlatformVersion;
  static constexpr const char* kTypeName = "";
  template <class V, class R>
  static void Params(V& v, R& r) {
    // The json names are the keys the client posts. The first five fields must be present; the
    // other five may be missing and are then stored as empty strings.
    v.Text("AccountName", r.AccountName, {.json = "username", .validate = "required"});
    v.Text("Password", r.Password, {.json = "password", .validate = "required"});
    v.Text("DeviceCode", r.DeviceCode, {.json = "deviceCode", .validate = "required"});
    v.Text("Hostname", r.Hostname, {.json = "hostname", .validate = "required"});
    v.Text("OS", r.OS, {.json = "os", .validate = "required"});
    v.Text("KernelVersion", r.KernelVersion, {.json = "kernelVersion"});
    v.Text("KernelArch", r.KernelArch, {.json = "kernelArch"});
    v.Text("Platform", r.Platform, {.json = "platform"});
    v.Text("PlatformFamily", r.PlatformFamily, {.json = "platformFamily"});
    v.Text("PlatformVersion", r.PlatformVersion, {.json = "platformVersion"});
  }
};

// The seven fields that describe the machine, stored as posted.
model::FieldMap DeviceDescription(const LoginRequest& in) {
  // These keys go into both the account's authorisation of the device and the device record, so a
  // renamed key changes both writes.
  return {{"hostname", in.Hostname},         {"os", in.OS},
          {"kernelVersion", in.KernelVersion}, {"kernelArch", in.KernelArch},
          {"platform", in.Platform},         {"platformFamily", in.PlatformFamily},
          {"platformVersion", in.PlatformVersion}};
}

model::LoginLog StartEntry(const Context& c, const std::string& name, const std::string& device_code,
                           const char* method) {
  model::LoginLog entry;
  entry.AccountName = name;
  entry.DeviceCode = device_code;
  entry.ClientIp = ClientIp(c.req);
  // An entry starts out as a success and only Failed turns it round. Each refusal that is to be
  // logged must therefore call Failed, or the log will show a successful login.
  entry.Success = true;
  entry.Method = method;
  entry.CreateTime = Time::Now();
  return entry;
}

void Failed(model::LoginLog& entry, std::string message) {
  entry.Success = false;
  entry.Message = std::move(message);
}

// Any store failure on the way answers as the password check's does: one
// line, the service unavailable, and the entry marked as a database failure.
void AnswerStoreUnavailable(Context& c, model::LoginLog& entry, std::string_view who, const std::string& error) {
  tv::plog::Println(fmt::format("login of {}: database unavailable: {}", who, error));
  // The store's error text goes to the log line and the entry; the client sees just the general
  // text.
  Failed(entry, fmt::format("{}: {}", model::kStoreUnavailable, error));
  utils::ResponseErrorForRawHttp(tv::resp::kCodeLoginFailed, model::kServiceUnavailable, c.res);
}

// A write the store refused (a broken unique key, say) is not an outage:
// its own text answers.
void WriteFailed(Context& c, model::LoginLog& entry, std::string_view who, const model::StoreError& error) {
  if (error.unavailable) return AnswerStoreUnavailable(c, entry, who, error.text);
  Failed(entry, error.text);
  utils::ResponseErrorForRawHttp(tv::resp::kCodeLoginFailed, error.text, c.res);
}

// The steps after the log entry has started; the caller hands the entry on
// unless this answers false (an attempt refused before its password check).
asio::awaitable<bool> PasswordLogin(const LoginRequest& in, model::LoginLog& entry, Context& c) {
  const std::string source = ClientIp(c.req);
  // One budget covers the password check and the three store calls after it, so the steps draw on
  // a common allowance instead of each getting a fresh one.
  model::StoreBudget budget(config::Get().LoginStoreBudget);
  auto check = model::CheckAccountOnPools(in.AccountName, in.Password, source, budget,
                                          LoginThrottle().Failures(source, in.AccountName));
  auto checked = co_await std::move(check);
  // The order of the three error branches matters: an outage and a missing turn must be sorted out
  // first, or they would be answered as a wrong password.
  if (!checked && checked.error().store) {
    AnswerStoreUnavailable(c, entry, in.AccountName, checked.error().text);
    co_return true;
  }
  // Refused before its password was checked: like a held attempt, it
  // costs no record, however many come at once, and a bounded line.
  if (!checked && checked.error().busy) {
    PrintBusyLogin(source, in.AccountName, checked.error().text);
    utils::ResponseErrorForRawHttp(tv::resp::kCodeLoginFailed, model::kTooManyChecks, c.res);
    co_return false;
  }
  if (!checked) {
    // Only failures that IsGuessFailure accepts count towards the throttle. The entry keeps the
    // precise reason, while the client gets one text for them all, the same as for an overlong
    // name.
    if (model::IsGuessFailure(checked.error())) LoginThrottle().Failed(source, in.AccountName);
    Failed(entry, checked.error().text);
    utils::ResponseErrorForRawHttp(tv::resp::kCodeLoginFailed, "用户名或密码错误", c.res);
    co_return true;
  }
  // Reported as soon as the password proves right, so a disabled device or a store error further
  // down is not held against the source as a guess.
  LoginThrottle().Succeeded(source, in.AccountName);

  const model::Account& account = *checked;
  const std::string account_id = account.Id.Hex();

  auto find_auth = [account_id, code = in.DeviceCode] {
    return model::GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(account_id, code);
  };
  auto auth = co_await model::StoreCall(find_auth, budget);
  int64_t status = 0;
  // Three outcomes: a found record supplies its status, an error other than not_found ends the
  // login as an outage, and not_found alone leads to a new authorisation. Mixing up the last two
  // would make an outage look like a first login and write status 1.
  if (auth) {
    status = auth->Status;
  } else if (!auth.error().not_found) {
    AnswerStoreUnavailable(c, entry, in.AccountName, auth.error().text);
    co_return true;
  } else {
    // First login of this device for this account: allowed from now on.
    model::FieldMap fields = DeviceDescription(in);
    fields.emplace_back("status", int64_t{1});
    fields.emplace_back("updateTime", Time::Now());
    auto authorise = [account_id, code = in.DeviceCode, fields = std::move(fields)] {
      return model::SetAccountDeviceAuthInfo(account_id, code, fields);
    };
    auto written = co_await model::StoreCall(authorise, budget);
    // Without a stored authorisation the device must not count as allowed.
    if (!written) {
      WriteFailed(c, entry, in.AccountName, written.error());
      co_return true;
    }
    status = 1;
  }
  // Tested before the device record is written, so a disabled device is not marked online. A
  // device authorised just above has status 1 and passes.
  if (status == 0) {
    Failed(entry, "设备被禁用");
    utils::ResponseErrorForRawHttp(tv::resp::kCodeLoginFailed, "此设备已经被禁用，无法登录", c.res);
    co_return true;
  }

  model::FieldMap device;
  device.emplace_back("online", true);
  for (auto& f : DeviceDescription(in)) device.push_back(std::move(f));
  device.emplace_back("deviceCode", in.DeviceCode);
  device.emplace_back("lastLoginAccountId", account_id);
  // Read once, so that heartbeatTime and updateTime of this login are equal.
  const Time now = Time::Now();
  device.emplace_back("heartbeatTime", now);
  device.emplace_back("updateTime", now);
  auto upsert = [code = in.DeviceCode, device = std::move(device)] { return model::UpsertDeviceByCode(code, device); };
  auto stored = co_await model::StoreCall(upsert, budget);
  // A failed device write ends the login here, before any token exists.
  if (!stored) {
    WriteFailed(c, entry, in.AccountName, stored.error());
    co_return true;
  }

  // Made last, so no token goes out unless the authorisation and device record are stored. If this
  // step fails, those writes stay in place.
  auto token = utils::CreateToken(account_id, in.DeviceCode);
  if (!token) {
    Failed(entry, token.error());
    utils::ResponseErrorForRawHttp(tv::resp::kCodeLoginFailed, token.error(), c.res);
    co_return true;
  }
  utils::ResponseOkForRawHttp(LoginAnswer(account, *token), c.res);
  co_return true;
}

// Answers in every case and returns nothing, because the caller logs the entry whatever the
// outcome. The references point into the caller's coroutine frame, which stays alive while it
// awaits this one.
asio::awaitable<void> TokenLogin(const utils::Claims& claims, const model::Account& account,
                                 model::LoginLog& entry, Context& c, model::StoreBudget& budget) {
  auto find_auth = [id = claims.AccountId, code = claims.DeviceCode] {
    return model::GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(id, code);
  };
  auto auth = co_await model::StoreCall(find_auth, budget);
  // An outage is separated from a missing record first: it answers as service unavailable, whereas
  // the missing record below is a refusal of the device.
  if (!auth && !auth.error().not_found) {
    AnswerStoreUnavailable(c, entry, account.Name, auth.error().text);
    co_return;
  }
  if (!auth) {
    Failed(entry, kBadDeviceId);
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, kBadDeviceId, c.res);
    co_return;
  }
  // Looked up afresh at each token login, so disabling a device stops it even while its token is
  // still valid.
  if (auth->Status != 1) {
    Failed(entry, kDeviceNotEnabled);
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, kDeviceNotEnabled, c.res);
    co_return;
  }

  // Only presence; the stored description stays as the password login left it.
  model::FieldMap device;
  device.emplace_back("online", true);
  device.emplace_back("lastLoginAccountId", claims.AccountId);
  device.emplace_back("heartbeatTime", Time::Now());
  // The result of this write is dropped on purpose: presence is secondary here, and a failure to
  // store it does not keep the client from its new token.
  auto upsert = [code = claims.DeviceCode, device = std::move(device)] {
    return model::UpsertDeviceByCode(code, device);
  };
  (void)co_await model::StoreCall(upsert, budget);

  auto token = utils::CreateToken(claims.AccountId, claims.DeviceCode);
  if (!token) {
    Failed(entry, token.error());
    utils::ResponseErrorForRawHttp(tv::resp::kCodeLoginFailed, token.error(), c.res);
    co_return;
  }
  utils::ResponseOkForRawHttp(LoginAnswer(account, *token), c.res);
}

}  // namespace

// Runs from the cheapest check to the dearest: preflight, parameters, name length, throttle, and
// only then the password. The log entry starts after the first four, so a request stopped by one
// of them leaves no login record.
asio::awaitable<void> UserLoginByAccount(Context& c) {
  if (AnswerPreflight(c)) co_return;
  LoginRequest in;
  if (auto e = utils::CheckParamForRawHttp(in, c.req)) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, *e, c.res);
    co_return;
  }
  // Refused before anything is written: an impossible name or a held source
  // costs no record, however often it comes.
  if (tv::throttle::NameTooLong(in.AccountName)) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeLoginFailed, "用户名或密码错误", c.res);
    co_return;
  }
  // A positive remainder means the source and name are still held; zero lets the attempt go on.
  if (auto left = LoginThrottle().Held(ClientIp(c.req), in.AccountName); left.count() > 0) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeLoginFailed, tv::throttle::HeldMessage(left), c.res);
    co_return;
  }
  model::LoginLog entry = StartEntry(c, in.AccountName, in.DeviceCode, "account");
  // The entry is handed over only on true. False comes from the busy refusal alone, which must
  // leave no record; failed passwords and outages return true and are logged.
  if (co_await PasswordLogin(in, entry, c)) model::AddLoginLog(std::move(entry));
}

asio::awaitable<void> UserAutoLogin(Context& c) {
  if (AnswerPreflight(c)) co_return;
  auto claims = ReadClientToken(c.req);
  if (!claims) {
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, claims.error(), c.res);
    co_return;
  }
  // Created before the account lookup and passed on to TokenLogin, so the whole token login shares
  // one budget.
  model::StoreBudget budget(config::Get().LoginStoreBudget);
  auto account = co_await FindTokenAccount(*claims, budget);
  if (!account && !account.error().not_found) {
    // No entry yet: the account's name is what could not be read.
    model::LoginLog none;
    // The failure is noted in `none`, which is then discarded, so an outage at this point leaves a
    // log line but no login record.
    AnswerStoreUnavailable(c, none, claims->AccountId, account.error().text);
    co_return;
  }
  if (!account) {
    PrintTokenLine("账号标识非法:", *claims, account.error().text);
    utils::ResponseErrorForRawHttp(tv::resp::kCodeParam, kBadAccountId, c.res);
    co_return;
  }
  // The name comes from the account just read, so the record shows its current name. From here on
  // the attempt is logged whether it succeeds or not.
  model::LoginLog entry = StartEntry(c, account->Name, claims->DeviceCode, "auto");
  co_await TokenLogin(*claims, *account, entry, c, budget);
  model::AddLoginLog(std::move(entry));
}

}  // namespace tvpn::internal::core
