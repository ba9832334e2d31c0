/*
 * Creates and checks stored password records. HashPassword draws a salt, runs Scrypt and writes
 * cost, salt and hash into one text record; VerifyPassword parses such a record, repeats the
 * derivation with the record's own parameters and compares the results. Text that does not parse
 * as a scrypt record is tried as a salted MD5 hash instead. Derivations from both paths share one
 * process-wide semaphore, so a call can block while others run.
 */
#include "lib/digest/password.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <semaphore>
#include <vector>

#include "lib/digest/digest.h"
#include "lib/text/hex.h"

namespace tv::digest {
namespace {

constexpr std::string_view kPrefix = "$scrypt$";
constexpr int kLn = 15;
constexpr std::uint32_t kR = 8, kP = 1;
constexpr std::size_t kSaltBytes = 16, kHashBytes = 32;
// One computation holds 128·r·N bytes (32 MiB for the defaults); records
// asking for more than this are refused rather than computed.
constexpr std::uint64_t kMaxMemory = 256ull << 20;

// The blocking pool has many threads; this many hashes at once bound the
// memory a burst of sign-ins takes.
// Function-local, so a hash made during static initialisation finds it built.
std::counting_semaphore<4>& Slots() {
  static std::counting_semaphore<4> slots(4);
  return slots;
}

struct Record {
  int ln = 0;
  std::uint32_t r = 0, p = 0;
  std::string salt, hash;
};

bool ParseUint(std::string_view text, std::uint32_t& out) {
  // Nine digits reach at most 999999999, which fits both the 32-bit result and the int that ln is
  // later cast to.
  if (text.empty() || text.size() > 9) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Comparing end with the end of the text refuses trailing characters, so "8x" is not read as 8.
  return ec == std::errc() && end == text.data() + text.size();
}

// "ln=15,r=8,p=1", in that order.
bool ParseParams(std::string_view text, Record& rec) {
  std::uint32_t vals[3];
  const std::string_view keys[3] = {"ln=", "r=", "p="};
  for (int i = 0; i < 3; ++i) {
    if (!text.starts_with(keys[i])) return false;
    text.remove_prefix(keys[i].size());
    // The last value has no comma after it and takes all the remaining text, so anything following
    // p's digits makes ParseUint fail.
    const size_t comma = i < 2 ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return false;
    if (!ParseUint(text.substr(0, comma), vals[i])) return false;
    text.remove_prefix(i < 2 ? comma + 1 : comma);
  }
  rec.ln = static_cast<int>(vals[0]);
  rec.r = vals[1];
  rec.p = vals[2];
  return true;
}

// Splits the text after the prefix at two "$" signs into parameters, salt and hash. Base64 has no
// "$", so a third one ends up in the hash part and fails to decode there.
std::optional<Record> ParseRecord(std::string_view stored) {
  if (!stored.starts_with(kPrefix)) return std::nullopt;
  stored.remove_prefix(kPrefix.size());
  const size_t a = stored.find('$');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = stored.find('$', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  Record rec;
  if (!ParseParams(stored.substr(0, a), rec)) return std::nullopt;
  auto salt = Base64Decode(stored.substr(a + 1, b - a - 1));
  auto hash = Base64Decode(stored.substr(b + 1));
  // The exact length matters because a shorter scrypt output is a prefix of a longer one:
  // VerifyPassword derives as many bytes as the record holds, so a truncated hash would otherwise
  // still match.
  if (!salt || !hash || salt->empty() || hash->size() != kHashBytes) return std::nullopt;
  // These ranges come before the memory check so that its shift cannot overflow: the largest case,
  // 128 * 32 << 24, is 2^36.
  if (rec.ln < 1 || rec.ln > 24 || rec.r < 1 || rec.r > 32 || rec.p < 1 || rec.p > 16) return std::nullopt;
  // A cost exactly at the bound passes: with r=8, ln=18 needs 1024 << 18 bytes = 256 MiB and is
  // computed, while ln=19 is refused.
  if ((128ull * rec.r << rec.ln) > kMaxMemory) return std::nullopt;
  rec.salt = std::move(*salt);
  rec.hash = std::move(*hash);
  return rec;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies; an early exit here can
// reveal just that the lengths differ.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLegacyHex(std::string_view stored) {
  if (stored.size() != 32) return false;
  return std::all_of(stored.begin(), stored.end(), [](char ch) { return tv::text::HexValue(ch) >= 0; });
}

}  // namespace

std::expected<std::string, std::string> Scrypt(std::string_view password, std::string_view salt, int ln,
                                               std::uint32_t r, std::uint32_t p, std::size_t length) {
  // Keeps the shift below inside 64 bits. The tighter limits for stored records are applied in
  // ParseRecord, so direct callers choose their own cost.
  if (ln < 1 || ln > 62) return std::unexpected(std::string("scrypt: bad cost"));
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr), EVP_KDF_free);
  if (!kdf) return std::unexpected(std::string("scrypt: not available"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(std::string("scrypt: no context"));
  std::uint64_t n = std::uint64_t{1} << ln;
  std::uint32_t rr = r, pp = p;
  // OpenSSL's own memory bound is below what N=2^15, r=8 needs.
  std::uint64_t maxmem = 128ull * r * (n + p + 2) + (1u << 20);
  // The array holds pointers to the password, the salt and these locals, not copies, so all of
  // them must stay alive and unchanged until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &rr),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &pp),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  // Waits here while four derivations are running. Every path after this must reach the release,
  // or the slot is lost for the life of the process; that is why the result is tested only
  // afterwards.
  Slots().acquire();
  const int ok = EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  Slots().release();
  if (ok != 1) return std::unexpected(std::string("scrypt: derivation failed"));
  return out;
}

std::expected<std::string, std::string> HashPassword(std::string_view password) {
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return std::unexpected(std::string("no random source for the salt"));
  auto hash = Scrypt(password, salt, kLn, kR, kP, kHashBytes);
  if (!hash) return std::unexpected(hash.error());
  // ParseParams insists on this order of keys. With the defaults the record is 22 + 24 + 1 + 44 =
  // 91 characters long.
  return std::string(kPrefix) + "ln=" + std::to_string(kLn) + ",r=" + std::to_string(kR) +
         ",p=" + std::to_string(kP) + "$" + Base64Encode(salt) + "$" + Base64Encode(*hash);
}

PasswordMatch VerifyPassword(std::string_view password, std::string_view stored, std::string_view legacy_salt) {
  // Text that parses as a scrypt record is decided in this branch and never falls through to the
  // MD5 comparison. A failed derivation counts as No.
  if (auto rec = ParseRecord(stored)) {
    auto hash = Scrypt(password, rec->salt, rec->ln, rec->r, rec->p, rec->hash.size());
    return hash && SameBytes(*hash, rec->hash) ? PasswordMatch::Yes : PasswordMatch::No;
  }
  // Md5Encrypt returns lowercase hex, so a stored hash in uppercase does not match.
  if (IsLegacyHex(stored) && SameBytes(Md5Encrypt(password, legacy_salt), stored)) return PasswordMatch::YesLegacy;
  return PasswordMatch::No;
}

// Judges the form, not the cost: a well-formed record with ln=14 also counts as current.
bool IsCurrentHash(std::string_view stored) { return ParseRecord(stored).has_value(); }

}  // namespace tv::digest
