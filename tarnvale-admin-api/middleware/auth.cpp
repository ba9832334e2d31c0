/*
 * Signs the console's tokens and checks them on the requests that pass through TokenCheck. The
 * handler takes the token from its header, verifies signature and expiry, and then has CheckUser
 * read the user's status and revocation time from the store. Only after that do the user id, token
 * and claims go into the context, where UserId, JwtPayload and RoleIds find them. The settings are
 * one global that InitAuth replaces; it has to run before TokenCheck() builds a handler, because
 * the handler keeps its own copy and sees no later change.
 */
#include "tarnvale-admin-api/middleware/auth.h"

#include <bson/bson.h>

#include <ctime>

#include "lib/jwt/hmac_token.h"
#include "lib/mongo/with_copy.h"
#include "lib/record/record.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/user.h"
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
  // Only the first blank splits, and the head word must match exactly, case included; whatever
  // follows that blank, further blanks too, is taken as the token.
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

// When the token was issued, in milliseconds; tokens from before iat_ms
// count from the start of their second.
int64_t IssuedMs(const nlohmann::json& claims) {
  if (auto ms = claims.find("iat_ms"); ms != claims.end() && ms->is_number_integer()) return ms->get<int64_t>();
  if (auto s = claims.find("orig_iat"); s != claims.end() && s->is_number()) {
    if (s->is_number_integer()) return s->get<int64_t>() * 1000;
    // The fraction is cut before the multiplication: 12.9 gives 12000, the start of that second.
    return static_cast<int64_t>(s->get<double>()) * 1000;
  }
  // With neither claim the token counts as issued at 0, so any recorded revocation refuses it.
  return 0;
}

struct UserState {
  bool found = false;
  int64_t status = 0;
  // 0 stands for no revocation on record; CheckUser compares only values above it.
  int64_t revoked_ms = 0;
};

// A missing user comes back as a value with found false, not as an error, so that CheckUser can
// refuse the token while a store failure stays apart from it.
std::expected<UserState, std::string> ReadUserState(tv::mongo::Copy& db, const tv::record::ObjectId& id) {
  bson_t filter = BSON_INITIALIZER;
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, id.bytes.data());
  BSON_APPEND_OID(&filter, "_id", &oid);
  tv::mongo::Doc opts(BCON_NEW("projection", "{", "status", BCON_INT32(1), kTokensRevokedAt, BCON_INT32(1), "}"));
  auto doc = tv::mongo::FindOne(db, model::system::UserTableName, &filter, opts.get());
  // Freed ahead of the returns below, so that each of them leaves no filter behind.
  bson_destroy(&filter);
  if (!doc) {
    if (doc.error().not_found) return UserState{};
    return std::unexpected(doc.error().text);
  }
  UserState out{.found = true};
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc->get(), "status") && BSON_ITER_HOLDS_NUMBER(&it)) out.status = bson_iter_as_int64(&it);
  if (bson_iter_init_find(&it, doc->get(), kTokensRevokedAt) && BSON_ITER_HOLDS_NUMBER(&it))
    out.revoked_ms = bson_iter_as_int64(&it);
  return out;
}

// Empty when the token's user may go on; otherwise the refusal's reason.
asio::awaitable<std::expected<void, std::string>> CheckUser(std::string user_id, int64_t issued_ms) {
  // An id that is not ObjectId hex gets the same refusal as a revoked token, without a store read.
  auto id = tv::record::IsObjectIdHex(user_id) ? tv::record::ObjectId::FromHex(user_id) : std::nullopt;
  if (!id) co_return std::unexpected(std::string(kTokenRevoked));
  auto job = [id = *id](tv::mongo::Copy& db) { return ReadUserState(db, id); };
  auto state = co_await tv::mongo::WithCopy(job);
  if (!state) co_return std::unexpected(state.error());
  // The bound is inclusive: a token issued in the very millisecond of the revocation is refused. A
  // token with orig_iat alone counts from the start of its second, so one issued at second 5
  // counts as 5000 and a revocation at 5200 ends it.
  const bool revoked = state->revoked_ms > 0 && issued_ms <= state->revoked_ms;
  if (!state->found || state->status != model::system::kUserNormal || revoked)
    co_return std::unexpected(std::string(kTokenRevoked));
  co_return std::expected<void, std::string>{};
}

}  // namespace

AuthMiddlerware DefaultAuth(std::string key) {
  AuthMiddlerware a;
  a.Realm = config::ProjName;
  a.SigningAlgorithm = "HS256";
  a.Key = std::move(key);
  a.TokenHeader = "X-Access-Token";
  a.TokenHeadName = config::ProjName;
  // In seconds, the unit of exp and orig_iat; iat_ms and the revocation time are in milliseconds.
  a.Now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  return a;
}

void InitAuth(AuthMiddlerware settings) { g_auth = std::move(settings); }
const AuthMiddlerware& Auth() { return g_auth; }

std::expected<Token, std::string> CreateToken(const std::string& user_id, const std::string& role_ids) {
  const AuthMiddlerware& a = Auth();
  if (a.Key.empty()) return std::unexpected(std::string("token settings are not initialised"));
  // One reading serves both the exp claim and the expiry returned to the caller, so the two agree.
  // iat_ms is read separately, so replacing Now does not move it.
  const int64_t now = a.Now();
  nlohmann::json claims = {
      {"exp", now + a.Timeout.count()}, {"iat_ms", tv::record::Time::Now().ms}, {"id", user_id}, {"orig_iat", now},
      {"roleIds", role_ids}};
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
      utils::ResponseError(tv::resp::kCodeNoAccess, claims.error(), c);
      co_return;
    }
    auto id = claims->find("id");
    std::string user_id = id != claims->end() && id->is_string() ? id->get<std::string>() : std::string();
    // The lambda's captures are not touched past the suspension.
    const std::string realm = a.Realm;
    // CheckUser takes the id by value into its own frame, so user_id is still whole for SetValue
    // below.
    auto check = CheckUser(user_id, IssuedMs(*claims));
    auto user = co_await std::move(check);
    if (!user) {
      // The text of the error is what tells a refusal from a store failure, so CheckUser has to
      // return exactly kTokenRevoked for each refusal.
      const bool refused = user.error() == kTokenRevoked;
      if (refused) c.res.headers.Set("WWW-Authenticate", "JWT realm=" + realm);
      c.Abort();
      // A store that cannot answer is no reason to sign the console out.
      utils::ResponseError(refused ? tv::resp::kCodeNoAccess : tv::resp::kCodeDatabase, user.error(), c);
      co_return;
    }
    c.SetValue(kUserId, std::move(user_id));
    c.SetValue(kJwtToken, *token);
    c.SetValue(kJwtPayload, std::move(*claims));
    co_return;  // the chain goes on after this handler
  };
}

// The pointer form of any_cast yields null for another type where the reference form would throw,
// so a missing or mistyped value ends as an empty string.
std::string UserId(const tv::http::Context& c) {
  const std::any* v = c.Value(kUserId);
  const std::string* s = v ? std::any_cast<std::string>(v) : nullptr;
  return s ? *s : std::string();
}

// The result points into the value held for the context, so it must not be used once that value is
// replaced or gone.
const nlohmann::json* JwtPayload(const tv::http::Context& c) {
  const std::any* v = c.Value(kJwtPayload);
  return v ? std::any_cast<nlohmann::json>(v) : nullptr;
}

// The ids RouteAccess recorded win over the token's roleIds claim, which may be older. A recorded
// empty string wins too, so a caller who has lost every role does not get the token's list back.
std::string RoleIds(const tv::http::Context& c) {
  if (const std::any* v = c.Value(kRoleIds))
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  const nlohmann::json* p = JwtPayload(c);
  if (!p) return {};
  auto it = p->find("roleIds");
  return it != p->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace tadmin::middleware
