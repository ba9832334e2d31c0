#include "tarnvale-vpn-server/internal/core/login/link_auth.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/plog/plog.h"
#include "lib/text/ascii_case.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/own_client/own_client_request.h"
#include "tarnvale-vpn-server/internal/model/account_check.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/model/store_call.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/pkg/utils/user_agent.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

constexpr const char* kWrongLogin = "用户名或密码错误";
constexpr const char* kSecurityMode = "安全增强模式开启，第三方客户端无法使用";

using tv::text::Lower;

std::string UpToColon(std::string_view addr) { return std::string(addr.substr(0, addr.find(':'))); }

void AnswerForm(Context& c, const ClientRequest& cr, std::string error) {
  RequestData d;
  d.Group = cr.GroupSelect;
  d.Groups = {config::Get().CompanyName};
  d.Error = std::move(error);
  c.res.status = 200;
  c.res.body = tplRequest(kTplAuthRequest, d);
}

// The answer never waits for its record, and a flood of attempts takes no
// store threads: the records go to the writer, which writes them in batches.
void KeepRecord(model::ActiveLog rec) { model::HandActiveLog(std::move(rec)); }

// Any store failure on the way answers as the password check's does: the
// service is unavailable, one line, and the attempt recorded as a database
// failure. The answer does not wait for the record, which needs the same
// database.
void AnswerStoreUnavailable(Context& c, const ClientRequest& cr, model::ActiveLog rec, std::string_view who,
                            const std::string& error) {
  tv::plog::Println(fmt::format("login of {}: database unavailable: {}", who, error));
  rec.Status = model::ActiveStatusRefused;
  rec.Info = fmt::format("{}: {}", model::kStoreUnavailable, error);
  KeepRecord(std::move(rec));
  AnswerForm(c, cr, model::kServiceUnavailable);
}

// Who logs in: a name whose password is checked, or the account the own
// client's token already proved, with its device.
struct LoginBy {
  std::string name;
  const model::Account* token_account = nullptr;
  std::string device_code;
  bool device_enabled = true;
};

// The connection-log record of a login attempt, as accepted; a refusal
// changes its status and info.
model::ActiveLog LoginRecord(const Context& c, const ClientRequest& cr, const std::string& name,
                             const std::string& device_code) {
  const auto agent = pkg::utils::ParseUserAgent(Lower(c.req.headers.Get("User-Agent")));
  model::ActiveLog rec;
  rec.AccountName = name;
  rec.RemoteAddr = UpToColon(c.req.remote_addr);
  rec.OsName = agent.os;
  rec.ClientName = agent.client;
  rec.ClientVersion = agent.version;
  rec.DeviceType = cr.DeviceId.DeviceType;
  rec.PlatformVersion = cr.DeviceId.PlatformVersion;
  rec.Status = model::ActiveStatusLogin;
  rec.DeviceCode = device_code;
  rec.CreateTime = tv::record::Time::Now();
  return rec;
}

asio::awaitable<void> Login(Context& c, const ClientRequest& cr, const LoginBy& who, model::StoreBudget& budget) {
  using namespace asio::experimental::awaitable_operators;
  const std::string& name = who.name;
  if (!who.token_account) {
    // Refused before anything is written: an impossible name or a held
    // source costs no record, however often it comes.
    if (tv::throttle::NameTooLong(name)) {
      AnswerForm(c, cr, kWrongLogin);
      co_return;
    }
    if (auto left = LoginThrottle().Held(ClientIp(c.req), name); left.count() > 0) {
      AnswerForm(c, cr, tv::throttle::HeldMessage(left));
      co_return;
    }
  }
  const std::string remote = UpToColon(c.req.remote_addr);
  const std::string ua = Lower(c.req.headers.Get("User-Agent"));
  const auto agent = pkg::utils::ParseUserAgent(ua);
  model::ActiveLog rec = LoginRecord(c, cr, name, who.device_code);

  if (!who.device_enabled) {
    rec.Status = model::ActiveStatusRefused;
    rec.Info = kDeviceNotEnabled;
    KeepRecord(rec);
    AnswerForm(c, cr, kDeviceNotEnabled);
    co_return;
  }

  std::string account_id;
  if (who.token_account) {
    account_id = who.token_account->Id.Hex();
  } else {
    const std::string source = ClientIp(c.req);
    auto checked = co_await model::CheckAccountOnPools(name, cr.Auth.Password, source, budget,
                                                       LoginThrottle().Failures(source, name));
    if (!checked && checked.error().store) {
      AnswerStoreUnavailable(c, cr, std::move(rec), name, checked.error().text);
      co_return;
    }
    // Refused before its password was checked: like a held attempt, it
    // costs no record, however many come at once, and a bounded line.
    if (!checked && checked.error().busy) {
      PrintBusyLogin(source, name, checked.error().text);
      AnswerForm(c, cr, model::kTooManyChecks);
      co_return;
    }
    if (!checked) {
      if (model::IsGuessFailure(checked.error())) LoginThrottle().Failed(source, name);
      rec.Status = model::ActiveStatusRefused;
      rec.Info = checked.error().text;
      KeepRecord(rec);
      AnswerForm(c, cr, kWrongLogin);
      co_return;
    }
    LoginThrottle().Succeeded(source, name);
    account_id = checked->Id.Hex();
  }

  // The policy and the settings together: one wait on the store for both.
  auto load_policy = [account_id] { return model::AggregatePolicy(account_id); };
  auto load_setting = [] { return model::GetSetting(); };
  const auto start = tv::async::Clock::now();
  const auto until = budget.Until();
  auto [policy, setting] =
      co_await (model::StoreCallUntil(load_policy, until) && model::StoreCallUntil(load_setting, until));
  budget.SpentSince(start);
  if (!policy && !policy.error().not_found) {
    AnswerStoreUnavailable(c, cr, std::move(rec), name, policy.error().text);
    co_return;
  }
  if (policy && policy->SecurityMode) {
    rec.Status = model::ActiveStatusRefused;
    rec.Info = kSecurityMode;
    KeepRecord(rec);
    AnswerForm(c, cr, kSecurityMode);
    co_return;
  }

  // Read before the session exists: a login that fails here leaves none.
  if (!setting && !setting.error().not_found) {
    AnswerStoreUnavailable(c, cr, std::move(rec), name, setting.error().text);
    co_return;
  }
  KeepRecord(rec);
  if (!setting) {
    // No settings document yet (the admin program has not started): the
    // login itself passed, and is recorded so.
    c.res.status = 400;
    co_return;
  }

  auto sess = session::NewSession();
  const MacChoice mac = PickMac(cr.MacAddress, cr.DeviceId.UniqueIdGlobal, sess->Token);
  sess->AccountName = name;
  sess->AccountId = account_id;
  sess->DeviceCode = who.device_code;
  sess->UniqueIdGlobal = cr.DeviceId.UniqueIdGlobal;
  sess->UserAgent = ua;
  sess->OSName = agent.os;
  sess->ClientName = agent.client;
  sess->ClientVersion = agent.version;
  sess->DeviceType = cr.DeviceId.DeviceType;
  sess->PlatformVersion = cr.DeviceId.PlatformVersion;
  sess->RemoteAddr = remote;
  sess->UniqueMac = mac.unique;
  std::copy_n(mac.hw.begin(), std::min(mac.hw.size(), sess->MacHw.size()), sess->MacHw.begin());
  sess->MacAddr = mac.text;

  RequestData d;
  d.SessionId = sess->Sid;
  d.SessionToken = sess->Cookie();
  d.Banner = setting->Banner;
  d.ProfileHash = config::Get().ProfileXMLHash;
  d.CertHash = config::CertHash();
  c.res.status = 200;
  c.res.body = tplRequest(kTplAuthComplete, d);
}

// The token proves the account and names the device; the device must have
// an authorisation from a password login.
asio::awaitable<void> TokenLogin(Context& c, const ClientRequest& cr) {
  auto claims = ReadClientToken(c.req);
  if (!claims) {
    c.res.status = 400;
    co_return;
  }
  // Until the account is read, the record names the token's account id.
  model::ActiveLog rec = LoginRecord(c, cr, "", claims->DeviceCode);
  rec.AccountId = claims->AccountId;
  model::StoreBudget budget(config::Get().LoginStoreBudget);
  auto account = co_await FindTokenAccount(*claims, budget);
  if (!account && !account.error().not_found) {
    AnswerStoreUnavailable(c, cr, std::move(rec), claims->AccountId, account.error().text);
    co_return;
  }
  if (!account) {
    PrintTokenLine("账号标识非法:", *claims, account.error().text);
    c.res.status = 400;
    co_return;
  }
  rec.AccountName = account->Name;
  auto find_auth = [id = claims->AccountId, code = claims->DeviceCode] {
    return model::GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(id, code);
  };
  auto auth = co_await model::StoreCall(find_auth, budget);
  if (!auth && !auth.error().not_found) {
    AnswerStoreUnavailable(c, cr, std::move(rec), account->Name, auth.error().text);
    co_return;
  }
  if (!auth) {
    c.res.status = 400;
    co_return;
  }
  LoginBy who{.name = account->Name,
              .token_account = &*account,
              .device_code = claims->DeviceCode,
              .device_enabled = auth->Status == 1};
  co_await Login(c, cr, who, budget);
}

}  // namespace

bool PassesClientGate(const tv::http::Request& req) {
  const std::string ua = Lower(req.headers.Get("User-Agent"));
  const bool known = ua.find("anyconnect") != std::string::npos || ua.find("openconnect") != std::string::npos ||
                     ua.find("tarnvale") != std::string::npos || ua.find("brevano") != std::string::npos;
  return known && req.headers.Get("X-Aggregate-Auth") == "1" && req.headers.Get("X-Transcend-Version") == "1";
}

namespace {

// The exchange both login routes share; `token_login` takes the identity
// from the own client's token instead of the name and password.
asio::awaitable<void> AuthExchange(Context& c, bool token_login) {
  if (!PassesClientGate(c.req)) {
    c.res.status = 403;
    c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    c.res.body = "error request";
    co_return;
  }
  auto cr = ParseClientRequest(c.req.body);
  if (!cr) {
    c.res.status = 400;
    co_return;
  }
  if (cr->Type == "logout") {
    if (!cr->SessionToken.empty()) co_await session::DelSessByStoken(cr->SessionToken);
    c.res.status = 200;
    co_return;
  }
  if (cr->Type == "init") {
    AnswerForm(c, *cr, "");
    co_return;
  }
  if (cr->Type != "auth-reply") {
    c.res.status = 400;
    co_return;
  }
  if (!token_login) {
    LoginBy who{.name = NormaliseAccountName(cr->Auth.AccountName)};
    model::StoreBudget budget(config::Get().LoginStoreBudget);
    co_await Login(c, *cr, who, budget);
    co_return;
  }
  co_await TokenLogin(c, *cr);
}

// The home page's bytes (its line end included), one copy shared by the
// answers that send it: a reader that takes its time holds a reference, not
// a page. Every GET still reads the settings, so an edited page goes out at
// once; a GET that comes while a read is under way takes that read's page,
// so a crowd costs one read at a time, however large the page.
class HomePage {
 public:
  using Page = std::shared_ptr<const std::string>;  // null: no settings document, or the store failed

  static HomePage& Get() {
    static HomePage* pages = new HomePage;  // used by handlers until the process ends
    return *pages;
  }

  asio::awaitable<Page> Current() {
    bool lead = false;
    {
      std::lock_guard lock(mu_);
      if (!reading_) lead = reading_ = true;
    }
    if (lead) co_return co_await Read();
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Page)>(
        [this](auto handler) { Join(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  using Waiter = std::move_only_function<void(Page)>;

  asio::awaitable<Page> Read() {
    Page out;
    try {
      auto load = [] { return model::GetSetting(); };
      auto setting = co_await model::StoreCall(load);
      if (setting) out = Keep(std::move(setting->HomePage));
    } catch (...) {
      Finish(nullptr);
      throw;
    }
    Finish(out);
    co_return out;
  }

  // The page read, as the copy already held when it is the same text.
  Page Keep(std::string text) {
    if (page_ && page_->size() == text.size() + 1 && page_->starts_with(text)) return page_;
    text += '\n';
    page_ = std::make_shared<const std::string>(std::move(text));
    return page_;
  }

  template <class Handler>
  void Join(Handler handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    Waiter resume = [handler = std::move(handler), work = std::move(work)](Page page) mutable {
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), page = std::move(page)]() mutable { handler(std::move(page)); });
    };
    std::unique_lock lock(mu_);
    if (reading_) {
      waiters_.push_back(std::move(resume));
      return;
    }
    // The read ended between the check and here: its outcome.
    Page page = last_;
    lock.unlock();
    resume(std::move(page));
  }

  void Finish(Page page) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      reading_ = false;
      last_ = page;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w(page);
  }

  std::mutex mu_;
  bool reading_ = false;
  Page last_;                     // the outcome of the last read
  std::vector<Waiter> waiters_;   // GETs waiting for the read under way
  Page page_;                     // the last page read; only the reading GET touches it
};

}  // namespace

asio::awaitable<void> LinkAuth(Context& c) { co_await AuthExchange(c, false); }

asio::awaitable<void> VpnAuth(Context& c) {
  if (AnswerPreflight(c)) co_return;
  co_await AuthExchange(c, true);
}

asio::awaitable<void> LinkHome(Context& c) {
  c.res.headers.Set("Server", "Tarnvale");
  c.res.headers.Set("Content-Type", "text/html; charset=utf-8");
  c.res.headers.Del("X-Aggregate-Auth");
  const std::string ua = Lower(c.req.headers.Get("User-Agent"));
  if (Lower(c.req.headers.Get("Connection")) == "close" &&
      (ua.find("anyconnect") != std::string::npos || ua.find("openconnect") != std::string::npos)) {
    c.res.headers.Set("Connection", "close");
    c.res.status = 400;
    co_return;
  }
  auto page = co_await HomePage::Get().Current();
  if (!page) {
    c.res.headers.Set("Connection", "close");
    c.res.status = 400;
    co_return;
  }
  c.res.status = 200;
  c.res.ShareBody(std::move(page));
}

}  // namespace tvpn::internal::core
