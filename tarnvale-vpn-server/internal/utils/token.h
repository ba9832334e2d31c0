#pragma once
// The client token the own client carries after logging in.
#include <cstdint>
#include <expected>
#include <string>

namespace tvpn::internal::utils {

struct Claims {
  std::string AccountId, DeviceCode;
  // Standard claims, 0 or empty when absent; only exp is ever set here.
  std::string Audience;
  int64_t ExpiresAt = 0;
  std::string Id;
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("accountId", r.AccountId);
    v.Text("deviceCode", r.DeviceCode);
    v.Text("aud", r.Audience, {.omit_empty = true});
    v.Long("exp", r.ExpiresAt, {.omit_empty = true});
    v.Text("jti", r.Id, {.omit_empty = true});
    v.Long("iat", r.IssuedAt, {.omit_empty = true});
    v.Text("iss", r.Issuer, {.omit_empty = true});
    v.Long("nbf", r.NotBefore, {.omit_empty = true});
    v.Text("sub", r.Subject, {.omit_empty = true});
  }
};

// HS256 with the bytes of JwtSecretKey, valid 720 hours.
std::expected<std::string, std::string> CreateToken(const std::string& account_id, const std::string& device_code);
std::expected<Claims, std::string> ParseToken(const std::string& token);

// With an explicit key and clock, for tests and tools.
std::string CreateTokenWith(const std::string& account_id, const std::string& device_code, const std::string& key,
                            int64_t now);
std::expected<Claims, std::string> ParseTokenWith(const std::string& token, const std::string& key, int64_t now);

}  // namespace tvpn::internal::utils
