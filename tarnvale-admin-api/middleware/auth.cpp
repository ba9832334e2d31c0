#include "tarnvale-admin-api/middleware/auth.h"

#include <ctime>

#include "lib/jwt/hmac_token.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/utils/response.h"

namespace tadmin::middleware {
namespace {

namespace asio = boost::asio;

AuthMiddlerware g_auth = DefaultAuth("");

// The token from the header: "<head word> <token>".
std::expected<std::string, std::string> TokenFromHeader(const AuthMiddlerware& a, const tv::http::Request& req) {
  std::string_view value = req.headers.Get(a.TokenHeader);
  if (value.empty()) return std::unexpected(std::string("auth header is empty"));
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos || value.substr(0, blank) != a.TokenHeadName)
    return std::unexpected(std::string("auth header is invalid"));
  return std::string(value.substr(blank + 1));
}

std::expected<nlohmann::json, std::string> Verify(const AuthMiddlerware& a, const std::string& token) {
  auto claims = tv::jwt::ParseHS256(token, a.Key, a.Now());
  if (!claims) return claims;
  // A token without an expiry would never end.
  auto exp = claims->find("exp");
  if (exp == claims->end()) return std::unexpected(std::string("missing exp field"));
  if (!exp->is_number()) return std::unexpected(std::string("exp must be float64 format"));
  return claims;
}

}  // namespace

AuthMiddlerware DefaultAuth(std::string key) {
  AuthMiddlerware a;
  a.Realm = config::ProjName;
  a.SigningAlgorithm = "HS256";
  a.Key = std::move(key);
  a.TokenHeader = "X-Access-Token";
  a.TokenHeadName = config::ProjName;
  a.Now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  return a;
}

void InitAuth(AuthMiddlerware settings) { g_auth = std::move(settings); }
const AuthMiddlerware& Auth() { return g_auth; }

std::expected<Token, std::string> CreateToken(const std::string& user_id, const std::string& role_ids) {
  const AuthMiddlerware& a = Auth();
  if (a.Key.empty()) return std::unexpected(std::string("token settings are not initialised"));
  const int64_t now = a.Now();
  nlohmann::json claims = {
      {"exp", now + a.Timeout.count()}, {"id", user_id}, {"orig_iat", now}, {"roleIds", role_ids}};
  return Token{tv::jwt::SignHS256(claims.dump(), a.Key), now + a.Timeout.count()};
}

tv::http::Handler TokenCheck() { return TokenCheck(Auth()); }

tv::http::Handler TokenCheck(const AuthMiddlerware& settings) {
  return [a = settings](tv::http::Context& c) -> asio::awaitable<void> {
    auto token = TokenFromHeader(a, c.req);
    std::expected<nlohmann::json, std::string> claims = std::unexpected(std::string());
    if (token) claims = Verify(a, *token);
    else claims = std::unexpected(token.error());
    if (!claims) {
      c.res.headers.Set("WWW-Authenticate", "JWT realm=" + a.Realm);
      c.Abort();
      utils::ResponseError(utils::kCodeNoAccess, claims.error(), c);
      co_return;
    }
    auto id = claims->find("id");
    c.SetValue(kUserId, id != claims->end() && id->is_string() ? id->get<std::string>() : std::string());
    c.SetValue(kJwtToken, *token);
    c.SetValue(kJwtPayload, std::move(*claims));
    co_return;  // the chain goes on after this handler
  };
}

std::string UserId(const tv::http::Context& c) {
  const std::any* v = c.Value(kUserId);
  const std::string* s = v ? std::any_cast<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

const nlohmann::json* JwtPayload(const tv::http::Context& c) {
  const std::any* v = c.Value(kJwtPayload);
  return v ? std::any_cast<nlohmann::json>(v) : nullptr;
}

std::string RoleIds(const tv::http::Context& c) {
  const nlohmann::json* p = JwtPayload(c);
  if (!p) return {};
  auto it = p->find("roleIds");
  return it != p->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tadmin::middleware
