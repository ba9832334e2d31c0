/*
 * Creates and checks signed client tokens by mapping Claims to and from JSON and leaving signature
 * and time checks to tv::jwt. The functions without a key argument add the configured key and the
 * current time and pass on to the ones that take both explicitly, so there is one code path for
 * production and tests.
 */
#include "tarnvale-vpn-server/internal/utils/token.h"

#include <ctime>

#include "lib/jwt/hmac_token.h"
#include "lib/record/record.h"
#include "tarnvale-vpn-server/config/config.h"

namespace tvpn::internal::utils {

std::string CreateTokenWith(const std::string& account_id, const std::string& device_code, const std::string& key,
                            int64_t now) {
  // Claims left at their defaults are omitted from the JSON.
  Claims c;
  c.AccountId = account_id;
  c.DeviceCode = device_code;
  c.ExpiresAt = now + config::JwtExpireHours * 3600;
  return tv::jwt::SignHS256(tv::record::ToJson(c).dump(), key);
}

std::expected<Claims, std::string> ParseTokenWith(const std::string& token, const std::string& key, int64_t now) {
  Claims c;
  // decode fills c and times reads that same c, so the times mean something only after decode has
  // run.
  auto decode = [&c](const nlohmann::json& j) -> std::optional<std::string> {
    std::string err;
    if (!tv::record::FromJson(j, c, &err)) return err;
    return std::nullopt;
  };
  auto times = [&c] { return tv::jwt::Times{c.ExpiresAt, c.IssuedAt, c.NotBefore}; };
  auto r = tv::jwt::Parse(token, key, now, decode, times);
  // On failure c is dropped, even when decode had already filled it, so claims from a rejected
  // token do not reach the caller.
  if (!r) return std::unexpected(r.error());
  return c;
}

std::expected<std::string, std::string> CreateToken(const std::string& account_id, const std::string& device_code) {
  return CreateTokenWith(account_id, device_code, config::Get().JwtSecretKey, std::time(nullptr));
}

std::expected<Claims, std::string> ParseToken(const std::string& token) {
  return ParseTokenWith(token, config::Get().JwtSecretKey, std::time(nullptr));
}

}  // namespace tvpn::internal::utils
