#pragma once
// Stored password hashes. New ones are scrypt with a random salt per
// password, in the text form
//   $scrypt$ln=15,r=8,p=1$<base64 salt>$<base64 hash>
// Records written before are the lowercase hex MD5 of password + a global
// salt; they still verify, and the caller replaces them on the next
// successful sign-in. Both are slow or blocking enough to belong on a
// worker thread, never on an I/O thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tv::digest {

// Raw scrypt (RFC 7914) through OpenSSL's KDF: N = 2^ln.
std::expected<std::string, std::string> Scrypt(std::string_view password, std::string_view salt, int ln,
                                               std::uint32_t r, std::uint32_t p, std::size_t length);

// A new stored form of password, with N=2^15, r=8, p=1, a 16-byte salt and
// a 32-byte hash. Fails only when the random source or the KDF does.
std::expected<std::string, std::string> HashPassword(std::string_view password);

enum class PasswordMatch {
  No,
  Yes,        // a current record
  YesLegacy,  // an MD5 record: store HashPassword's form in its place
};

// Compares in constant time. legacy_salt is the program's global salt of
// the MD5 records. A record in neither form never matches.
PasswordMatch VerifyPassword(std::string_view password, std::string_view stored, std::string_view legacy_salt);

// Whether the record is in the current form (so a sign-in leaves it as it is).
bool IsCurrentHash(std::string_view stored);

}  // namespace tv::digest
