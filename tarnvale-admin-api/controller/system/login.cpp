/*
 * Handles console sign-in, sign-out and captcha pictures. A sign-in meets the cheap refusals first
 * (name length, throttle), then the captcha, and only then runs SignIn as a store job, which goes
 * through password, account state, roles and token in turn. SignIn reports in three ways: the
 * answer, the log record and the guessed flag. The handler reads them once the job has finished,
 * to update the throttle, reply and hand over the log. Sign-out works by a time stored on the
 * user, not by dropping a single token.
 */
#include "tarnvale-admin-api/controller/system/login.h"

#include <boost/asio/this_coro.hpp>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "lib/digest/digest.h"
#include "lib/digest/password.h"
#include "lib/record/record.h"
#include "lib/text/ascii_case.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/controller/system/captcha.h"
#include "tarnvale-admin-api/controller/system/login_log.h"
#include "tarnvale-admin-api/controller/system/user_roles.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/default_documents.h"
#include "tarnvale-admin-api/model/system/role.h"
#include "tarnvale-admin-api/model/system/user.h"
#include "tarnvale-admin-api/utils/client_ip.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace ms = model::system;

struct LoginInput {
  static constexpr const char* kTypeName = "LoginInput";
  std::string username, password, captcha;
  int64_t checkKey = 0;  // the captcha id, in decimal
  bool remember_me = false;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("username", r.username, {.binding = "required"});
    v.Text("password", r.password, {.binding = "required"});
    v.Text("captcha", r.captcha);
    v.Int("checkKey", r.checkKey);
    v.Bool("remember_me", r.remember_me);
  }
};

constexpr const char* kBadCredentials = "请检查您的账号或密码";
// A record in the current form of a password nobody has: what an unknown
// name is checked against.
const std::string& DummyHash() {
  // Hashed on the first call and kept, so later unknown names cost one verification and no
  // hashing. C++ runs this initialiser once even when several threads arrive together.
  static const std::string hash = [] {
    auto h = tv::digest::HashPassword("no such user");
    return h ? *h : std::string();
  }();
  return hash;
}

std::optional<int64_t> CaptchaId(std::string_view text) {
  int64_t v = 0;
  if (text.empty()) return std::nullopt;
  // The whole text has to be a number: 12x stops before the end and is refused, and so is a value
  // too large for int64.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The old record proved the password: store it in the current form. A
// failure keeps the old record, which still works.
void UpgradeRecord(tv::mongo::Copy& db, const ms::User& user, const std::string& password) {
  // Stays empty on success. A hashing or store error ends as one printed line and never reaches
  // the caller, so the sign-in goes on either way.
  std::string why;
  if (auto hash = tv::digest::HashPassword(password); !hash) {
    why = hash.error();
  } else {
    kit::Set s;
    s.Text("password", *hash).KeepUpdateTime();
    if (auto r = kit::UpdateById(db, ms::UserTableName, user.Id, s); !r) why = r.error().text;
  }
  if (why.empty()) return;
  fmt::print("sign-in: the password record of {} stays as it was: {}\n", user.Username, why);
  std::fflush(stdout);
}

// Steps after the captcha; every refusal also fills the log record, and a
// wrong name or password sets `guessed` for the throttle.
kit::Answer SignIn(tv::mongo::Copy& db, const LoginInput& in, ms::LoginLog& log, bool& guessed) {
  // The client and the log get separate texts: an unknown name and a wrong password read the same
  // in the answer but differ in the log.
  auto refuse = [&log](std::string answer, std::string logged) {
    log.Success = false;
    log.Message = std::move(logged);
    return kit::Fail(tv::resp::kCodeLoginFailed, std::move(answer));
  };
  auto user = kit::FindOne<ms::User>(db, ms::UserTableName, kit::Filter().Eq("username", in.username));
  if (!user) {
    // A store error is no guess, so it returns before the flag is set and the throttle does not
    // count it.
    if (!user.error().not_found) return refuse(user.error().text, user.error().text);
    // The same work as a known name, so timing tells no names apart.
    (void)tv::digest::VerifyPassword(in.password, DummyHash(), config::Get().Salt);
    guessed = true;
    return refuse(kBadCredentials, "用户名不存在");
  }
  const auto match = tv::digest::VerifyPassword(in.password, user->Password, config::Get().Salt);
  if (match == tv::digest::PasswordMatch::No) {
    guessed = true;
    return refuse(kBadCredentials, "密码不正确");
  }
  // The plain password has just been proved right, which is what makes a new hash possible. This
  // comes before the status check, so a frozen account's record is rewritten too.
  if (match == tv::digest::PasswordMatch::YesLegacy) UpgradeRecord(db, *user, in.password);
  // Checked after the password, so only a caller who knows the password learns that the account is
  // frozen.
  if (user->Status != ms::kUserNormal) return refuse("账号被冻结", "账号被冻结");

  const std::string user_id = user->Id.Hex();
  auto roles = RoleIdsOfUser(db, user_id);
  if (!roles) return refuse(kBadCredentials, roles.error().text);
  // The user's links hold role ids, not codes, so the role's record is read to learn its id. If it
  // cannot be read, the sign-in is refused.
  auto admin = kit::FindOne<ms::Role>(db, ms::RoleTableName, kit::Filter().Eq("roleCode", ms::kSuperAdminRoleCode));
  if (!admin) return refuse(admin.error().text, admin.error().text);
  std::string role_code;
  std::string joined;
  // Roles a and b reach the token as "a,b". The role code stays empty unless one of them is the
  // super-admin role.
  for (const std::string& r : *roles) {
    if (tv::text::EqualsIgnoreCase(r, admin->Id.Hex())) role_code = ms::kSuperAdminRoleCode;
    joined += (joined.empty() ? "" : ",") + r;
  }
  auto token = middleware::CreateToken(user_id, joined);
  if (!token) return refuse(token.error(), token.error());

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["token"] = token->token;
  out["userInfo"] = tv::record::ToJson(*user);
  out["roleCode"] = role_code;
  return kit::Ok(std::move(out));
}

}  // namespace

tv::throttle::Table& SignInThrottle() {
  static tv::throttle::Table table;
  return table;
}

asio::awaitable<void> Login(tv::http::Context& c) {
  LoginInput in;
  if (!kit::Bind(in, c)) co_return;
  const std::string source = utils::ClientIp(c.req);
  // Refused before anything is written: a held source or an impossible name
  // costs no record, however often it comes.
  if (tv::throttle::NameTooLong(in.username)) {
    kit::Reply(c, kit::Fail(tv::resp::kCodeLoginFailed, kBadCredentials));
    co_return;
  }
  if (auto left = SignInThrottle().Held(source, in.username); left.count() > 0) {
    kit::Reply(c, kit::Fail(tv::resp::kCodeLoginFailed, tv::throttle::HeldMessage(left)));
    co_return;
  }
  ms::LoginLog log;
  log.UserName = in.username;
  log.ClientIp = source;
  log.CreateTime = kit::Now();
  log.Success = true;
  // A wrong captcha returns before the store job, so it neither counts in the throttle nor leaves
  // a log record.
  if (!Captchas().Verify(std::to_string(in.checkKey), in.captcha, source)) {
    kit::Reply(c, kit::Fail(tv::resp::kCodeLoginFailed, "验证码错误"));
    co_return;
  }
  ms::LoginLog* record = &log;  // the job runs while this frame waits
  // Set inside the job and read after the wait; it is shared, so the flag lives as long as either
  // side holds it.
  auto guessed = std::make_shared<bool>(false);
  kit::StoreJob job = [in, record, guessed](tv::mongo::Copy& db) { return SignIn(db, in, *record, *guessed); };
  kit::Answer a = co_await kit::Run(c, job);
  // Neither branch runs for a frozen account or a store error: the password was not shown to be
  // wrong and nobody got in, so the counts stay as they are.
  if (*guessed) SignInThrottle().Failed(source, in.username);
  else if (a.code == tv::resp::kCodeOk) SignInThrottle().Succeeded(source, in.username);
  kit::Reply(c, a);
  // Comes last because it moves the record away, and the job writes to that record through a
  // pointer until it ends.
  WriteLoginLog(std::move(log));
}

asio::awaitable<void> GetCaptcha(tv::http::Context& c) {
  auto number = CaptchaId(c.Param("captchaId"));
  if (!number) {
    kit::Reply(c, kit::ParamFail("captchaId必须是整数"));
    co_return;
  }
  // Stored under the number's plain decimal form, the same form Login builds from checkKey: a
  // picture asked for as 007 is kept and looked up as 7.
  const std::string id = std::to_string(*number);
  const std::string digits = NewCaptchaDigits();
  Captchas().Set(id, digits, utils::ClientIp(c.req));
  if (CaptchaObserver watch = GetCaptchaObserver()) watch(id, digits);
  const std::string png = CaptchaPng(digits);
  kit::Reply(c, kit::Ok("data:image/jpg;base64," + tv::digest::Base64Encode(png)));
  co_return;
}

asio::awaitable<void> Logout(tv::http::Context& c) {
  // The id comes from the signed-in user and not from a parameter, so callers end only their own
  // tokens.
  auto id = kit::IdOrRefuse(c, middleware::UserId(c));
  if (!id) co_return;
  kit::Set s;
  s.Long(middleware::kTokensRevokedAt, tv::record::Time::Now().ms).KeepUpdateTime();
  kit::StoreJob job = [id = *id, s = std::move(s)](tv::mongo::Copy& db) {
    return kit::Done(kit::UpdateById(db, ms::UserTableName, id, s), "ok");
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace tadmin::controller::system
