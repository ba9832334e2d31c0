#include "tarnvale-admin-api/controller/system/login.h"

#include <boost/asio/this_coro.hpp>

#include <cctype>

#include "lib/digest/digest.h"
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

bool SameId(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Steps after the captcha; every refusal also fills the log record.
kit::Answer SignIn(tv::mongo::Copy& db, const LoginInput& in, ms::LoginLog& log) {
  auto refuse = [&log](std::string answer, std::string logged) {
    log.Success = false;
    log.Message = std::move(logged);
    return kit::Fail(utils::kCodeLoginFailed, std::move(answer));
  };
  auto user = kit::FindOne<ms::User>(db, ms::UserTableName, kit::Filter().Eq("username", in.username));
  if (!user) {
    if (user.error().not_found) return refuse(kBadCredentials, "用户名不存在");
    return refuse(user.error().text, user.error().text);
  }
  if (tv::digest::Md5Encrypt(in.password, config::Get().Salt) != user->Password)
    return refuse(kBadCredentials, "密码不正确");
  if (user->Status != ms::kUserNormal) return refuse("账号被冻结", "账号被冻结");

  const std::string user_id = user->Id.Hex();
  auto roles = RoleIdsOfUser(db, user_id);
  if (!roles) return refuse(kBadCredentials, roles.error().text);
  auto admin = kit::FindOne<ms::Role>(db, ms::RoleTableName, kit::Filter().Eq("roleCode", ms::kSuperAdminRoleCode));
  if (!admin) return refuse(admin.error().text, admin.error().text);
  std::string role_code;
  std::string joined;
  for (const std::string& r : *roles) {
    if (SameId(r, admin->Id.Hex())) role_code = ms::kSuperAdminRoleCode;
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

asio::awaitable<void> Login(tv::http::Context& c) {
  LoginInput in;
  if (!kit::Bind(in, c)) co_return;
  if (!Captchas().Verify(std::to_string(in.checkKey), in.captcha)) {
    kit::Reply(c, kit::Fail(utils::kCodeLoginFailed, "验证码错误"));
    co_return;
  }
  ms::LoginLog log;
  log.UserName = in.username;
  log.ClientIp = utils::ClientIp(c.req);
  log.CreateTime = kit::Now();
  log.Success = true;
  ms::LoginLog* record = &log;  // the job runs while this frame waits
  kit::StoreJob job = [in, record](tv::mongo::Copy& db) { return SignIn(db, in, *record); };
  kit::Answer a = co_await kit::Run(job);
  kit::Reply(c, a);
  auto ex = co_await asio::this_coro::executor;
  WriteLoginLog(ex, std::move(log));
}

asio::awaitable<void> GetCaptcha(tv::http::Context& c) {
  const std::string id(c.Param("captchaId"));
  const std::string digits = NewCaptchaDigits();
  Captchas().Set(id, digits);
  if (CaptchaObserver watch = GetCaptchaObserver()) watch(id, digits);
  const std::string png = CaptchaPng(digits);
  kit::Reply(c, kit::Ok("data:image/jpg;base64," + tv::digest::Base64Encode(png)));
  co_return;
}

asio::awaitable<void> Logout(tv::http::Context& c) {
  kit::Reply(c, kit::Ok("ok"));
  co_return;
}

}  // namespace tadmin::controller::system
