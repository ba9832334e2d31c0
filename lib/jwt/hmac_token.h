#pragma once
// Compact JSON Web Tokens signed with HMAC (HS256, HS384, HS512), with the
// error texts the clients of both programs already know.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tv::jwt {

// Base64url without padding.
std::string EncodeSegment(std::string_view raw);
std::expected<std::string, std::string> DecodeSegment(std::string_view seg);

// Header {"alg":"HS256","typ":"JWT"}, the claims text as given, HMAC-SHA256.
std::string SignHS256(std::string_view claims_json, std::string_view key);

// Decodes the claims object into the caller's record; returns an error text
// when a member has the wrong type.
using ClaimsDecoder = std::function<std::optional<std::string>(const nlohmann::json& claims)>;

// The standard time claims, 0 when absent.
struct Times {
  int64_t exp = 0, iat = 0, nbf = 0;
};

// Splits and decodes the token, checks the algorithm, the time claims
// against now (Unix seconds) and the signature with key. When both a time
// check and the signature fail, the signature's text wins.
std::expected<void, std::string> Parse(std::string_view token, std::string_view key, int64_t now,
                                       const ClaimsDecoder& decode, const std::function<Times()>& times);

// The stricter check of the console token. Fails, in this order of checks,
// with "token contains an invalid number of segments", the decoder's text for
// a segment that is not Base64url or JSON, "invalid signing algorithm" for an
// alg other than HS256 ("none" included), then "signature is invalid", which
// wins over the time claims: "Token is expired" when exp lies before now (exp
// equal to now is still valid), "Token used before issued", "Token is not
// valid yet". A time claim that is not a number is not checked here.
// Returns the claims object.
std::expected<nlohmann::json, std::string> ParseHS256(std::string_view token, std::string_view key, int64_t now);

// A whole number of seconds as a duration text: "0s", "5s", "2m5s", "1h0m0s".
std::string DurationText(int64_t seconds);

}  // namespace tv::jwt
