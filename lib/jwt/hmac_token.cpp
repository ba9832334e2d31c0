/*
 * Encodes, signs and checks compact tokens: three base64url segments joined by dots, with an HMAC
 * over the first two as they were received. Both parsing routes split and decode the token, look
 * at the algorithm in its header, note any time failure and then compare signatures, so a bad
 * signature outranks an expired token in the reported text. Failures travel as strings, JSON
 * exceptions included.
 */
#include "lib/jwt/hmac_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "lib/text/ascii_case.h"

namespace tv::jwt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The inverse of kAlphabet; -1 marks a character outside it, the padding sign '=' included.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Lets Parse tell a known algorithm that needs another kind of key from a name it does not know at
// all.
bool IsPublicKeyAlg(std::string_view alg) {
  static constexpr std::string_view kAlgs[] = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                              "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  return std::find(std::begin(kAlgs), std::end(kAlgs), alg) != std::end(kAlgs);
}

// Returns raw digest bytes, 32 of them for SHA-256; they may include zeros, so the length is
// passed along explicitly.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The parser's text without its library prefix.
std::string JsonErrorText(const std::exception& e) {
  std::string s = e.what();
  if (auto p = s.find("] "); s.rfind("[json.exception", 0) == 0 && p != std::string::npos) s = s.substr(p + 2);
  return s;
}

std::expected<nlohmann::json, std::string> ParseObject(const std::string& text, const char* what) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    // An array or a bare number parses without an exception, so the type needs its own check.
    if (!j.is_object()) return std::unexpected(std::string("token ") + what + " is not a JSON object");
    return j;
  } catch (const std::exception& e) {
    return std::unexpected(JsonErrorText(e));
  }
}

}  // namespace

std::string EncodeSegment(std::string_view raw) {
  std::string out;
  // Room for the padded length, an upper bound: 4 bytes reserve 8 characters and produce 6.
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    // The uint8_t casts keep bytes above 0x7f from sign-extending over their neighbours. "Man"
    // becomes 0x4D616E and comes out as "TWFu".
    uint32_t n = uint8_t(raw[i]) << 16 | uint8_t(raw[i + 1]) << 8 | uint8_t(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One byte left over gives two characters ("M" is "TQ"), two give three ("Ma" is "TWE"); no
  // padding is added.
  if (raw.size() - i == 1) {
    uint32_t n = uint8_t(raw[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (raw.size() - i == 2) {
    uint32_t n = uint8_t(raw[i]) << 16 | uint8_t(raw[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> DecodeSegment(std::string_view seg) {
  auto bad = [](size_t at) { return std::unexpected("illegal base64 data at input byte " + std::to_string(at)); };
  for (size_t i = 0; i < seg.size(); ++i)
    if (Value(seg[i]) < 0) return bad(i);
  // A single character beyond a group of four holds 6 bits, too few for a byte.
  if (seg.size() % 4 == 1) return bad(seg.size() - 1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : seg) {
    // Bits already written out are never cleared from acc; they shift off the top, and the 0xff
    // mask below hides the rest. After "TQ", 12 bits have come in: 8 form "M" and 4 are dropped.
    acc = acc << 6 | static_cast<uint32_t>(Value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The signature covers the encoded text, not the JSON, so it must be computed after both segments
// are joined. The claims are not parsed here.
std::string SignHS256(std::string_view claims_json, std::string_view key) {
  std::string input = EncodeSegment(R"({"alg":"HS256","typ":"JWT"})") + "." + EncodeSegment(claims_json);
  return input + "." + EncodeSegment(Hmac(EVP_sha256(), key, input));
}

// Smaller units are kept once a larger one appears: 3600 gives "1h0m0s", -65 gives "-1m5s".
std::string DurationText(int64_t s) {
  if (s == 0) return "0s";
  std::string sign = s < 0 ? "-" : "";
  if (s < 0) s = -s;
  int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + std::to_string(sec) + "s";
  return sign + std::to_string(sec) + "s";
}

namespace {

// The two views point into the caller's token, which must outlive this; the JSON values are owned.
struct Split {
  std::string_view signed_part, sig;
  nlohmann::json header, claims;
};

// Splits a compact token and decodes its header and claims.
std::expected<Split, std::string> SplitToken(std::string_view token) {
  size_t d1 = token.find('.');
  // With no dot at all, npos passes through to d2, so one test covers too few segments and the
  // second find catches a fourth.
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected(std::string("token contains an invalid number of segments"));
  std::string_view head = token.substr(0, d1), body = token.substr(d1 + 1, d2 - d1 - 1);

  auto header_raw = DecodeSegment(head);
  if (!header_raw) {
    // The space in the prefix is outside the alphabet, so such a token has already failed to
    // decode; this just gives a clearer message.
    if (tv::text::StartsWithIgnoreCase(token, "bearer "))
      return std::unexpected(std::string("tokenstring should not contain 'bearer '"));
    return std::unexpected(header_raw.error());
  }
  auto header = ParseObject(*header_raw, "header");
  if (!header) return std::unexpected(header.error());

  auto claims_raw = DecodeSegment(body);
  if (!claims_raw) return std::unexpected(claims_raw.error());
  auto claims = ParseObject(*claims_raw, "claims");
  if (!claims) return std::unexpected(claims.error());
  return Split{token.substr(0, d2), token.substr(d2 + 1), std::move(*header), std::move(*claims)};
}

bool SignatureMatches(const EVP_MD* md, std::string_view key, const Split& t) {
  auto given = DecodeSegment(t.sig);
  if (!given) return false;
  std::string want = Hmac(md, key, t.signed_part);
  // Sizes must agree first because the comparison reads want.size() bytes from both. CRYPTO_memcmp
  // takes the same time wherever the bytes differ.
  return given->size() == want.size() && CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
}

}  // namespace

std::expected<nlohmann::json, std::string> ParseHS256(std::string_view token, std::string_view key, int64_t now) {
  auto t = SplitToken(token);
  if (!t) return std::unexpected(t.error());
  auto alg = t->header.find("alg");
  if (alg == t->header.end() || !alg->is_string() || alg->get<std::string>() != "HS256")
    return std::unexpected(std::string("invalid signing algorithm"));

  std::string failure;
  // A claim that is absent or not a number yields false, and its check is skipped.
  auto number = [&](const char* name, double* out) {
    auto it = t->claims.find(name);
    if (it == t->claims.end() || !it->is_number()) return false;
    *out = it->get<double>();
    return true;
  };
  double v = 0;
  // Bounds are inclusive: with exp 100 a token passes at 100 and fails at 101. Later lines
  // overwrite earlier text, so nbf wins over iat and exp.
  if (number("exp", &v) && static_cast<double>(now) > v) failure = "Token is expired";
  if (number("iat", &v) && static_cast<double>(now) < v) failure = "Token used before issued";
  if (number("nbf", &v) && static_cast<double>(now) < v) failure = "Token is not valid yet";
  // SignatureMatches would report undecodable text as a plain mismatch; decoding it here first
  // keeps the exact error.
  if (auto given = DecodeSegment(t->sig); !given) return std::unexpected(given.error());
  if (!SignatureMatches(EVP_sha256(), key, *t)) return std::unexpected(std::string("signature is invalid"));
  if (!failure.empty()) return std::unexpected(failure);
  return std::move(t->claims);
}

std::expected<void, std::string> Parse(std::string_view token, std::string_view key, int64_t now,
                                       const ClaimsDecoder& decode, const std::function<Times()>& times) {
  auto split = SplitToken(token);
  if (!split) return std::unexpected(split.error());
  const nlohmann::json* header = &split->header;
  std::string_view sig = split->sig;
  // The decoder runs before the signature is checked, so whatever it stores must not be acted on
  // until Parse returns success.
  if (auto err = decode(split->claims)) return std::unexpected(*err);

  auto alg_it = header->find("alg");
  if (alg_it == header->end() || !alg_it->is_string())
    return std::unexpected(std::string("signing method (alg) is unspecified."));
  std::string alg = alg_it->get<std::string>();
  const EVP_MD* md = HmacDigest(alg);
  // A null digest is let through for "none" and the public-key names, which get their own errors
  // further down.
  if (!md && alg != "none" && !IsPublicKeyAlg(alg))
    return std::unexpected(std::string("signing method (alg) is unavailable."));

  // Time claims first; a signature failure replaces their text.
  std::string failure;
  // Called after decode, so it can read what that stored. A zero time counts as absent.
  Times t = times();
  if (t.exp != 0 && now > t.exp) failure = "token is expired by " + DurationText(now - t.exp);
  if (t.iat != 0 && now < t.iat) failure = "Token used before issued";
  if (t.nbf != 0 && now < t.nbf) failure = "token is not valid yet";

  if (alg == "none") return std::unexpected(std::string("'none' signature type is not allowed"));
  if (!md) {
    // For EdDSA the signature is not decoded, so the key error is reported even when that segment
    // is malformed.
    if (alg != "EdDSA")
      if (auto s = DecodeSegment(sig); !s) return std::unexpected(s.error());
    return std::unexpected(std::string("key is of invalid type"));
  }
  if (auto given = DecodeSegment(sig); !given) return std::unexpected(given.error());
  if (!SignatureMatches(md, key, *split)) return std::unexpected(std::string("signature is invalid"));
  // Reached with a matching signature, so a time failure can now be reported as the sole reason.
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

}  // namespace tv::jwt
