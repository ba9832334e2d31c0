#pragma once
// The console token: issued at sign-in, checked first on every
// authenticated route, its claims left in the request context.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/http/router.h"

namespace tadmin::middleware {

// The token settings, fixed once before the listener opens.
struct AuthMiddlerware {
  std::string Realm;             // "tarnvale-admin-api"
  std::string SigningAlgorithm;  // "HS256"
  std::string Key;               // ADMIN_JWT_SECRET_KEY
  std::chrono::seconds Timeout{std::chrono::hours(72)};
  std::string TokenHeader;       // "X-Access-Token": the only place a token is read from
  std::string TokenHeadName;     // the word before the blank: "tarnvale-admin-api"
  std::function<int64_t()> Now;  // Unix seconds
};

// The settings the program runs with: the project name, HS256, 72 hours,
// and the key given; the clock is the system's.
AuthMiddlerware DefaultAuth(std::string key);
// Start-up step: fixes the process's token settings.
void InitAuth(AuthMiddlerware settings);
const AuthMiddlerware& Auth();

struct Token {
  std::string token;
  int64_t expire = 0;  // Unix seconds
};
// Claims id, roleIds (comma-joined role ids), exp (now + 72 hours),
// orig_iat (now) and iat_ms (now in milliseconds, for the revocation check),
// signed with the process's settings.
std::expected<Token, std::string> CreateToken(const std::string& user_id, const std::string& role_ids);

// The token check. On failure it sets WWW-Authenticate "JWT realm=<realm>",
// stops the chain and answers 40000 with the reason; on success it leaves
// the values below and runs the rest of the chain. Past the signature and
// expiry, the token's user must exist with status 1, and the token must be
// issued after the user's last sign-out or password change (one read by id
// on the blocking pool per request).
inline constexpr const char* kTokenRevoked = "登录已失效，请重新登录";
tv::http::Handler TokenCheck();
tv::http::Handler TokenCheck(const AuthMiddlerware& settings);

// Ends every token of the user issued up to now: stored in the user's
// record under this field (Unix milliseconds), which nothing else reads.
inline constexpr const char* kTokensRevokedAt = "tokenRevokedAt";

// Request-context values the check leaves for later handlers.
inline constexpr const char* kJwtPayload = "JWT_PAYLOAD";  // nlohmann::json, the claims object
inline constexpr const char* kUserId = "userID";           // std::string, the id claim
inline constexpr const char* kJwtToken = "JWT_TOKEN";      // std::string, the raw token
// Left by the route access step (middleware/access.h): the caller's current roles.
inline constexpr const char* kRoleIds = "ROLE_IDS";  // std::string, comma-joined

// The signed-in console user's id; empty when absent.
std::string UserId(const tv::http::Context& c);
// The caller's current roles as the route access step read them from the
// store; without that step, the "roleIds" claim (empty when absent or not text).
std::string RoleIds(const tv::http::Context& c);
// The claims of the verified token, or null before the check.
const nlohmann::json* JwtPayload(const tv::http::Context& c);

}  // namespace tadmin::middleware
