/*
 * Checks the scrypt derivation against published vectors, then the stored records through hashing
 * and verification. One freshly made record and one MD5 record serve as the base for the failing
 * cases, which change the password, the salt or the record text. The real cost parameters are
 * used, so each scrypt check that runs takes noticeable time and memory.
 */
#include "lib/digest/password.h"

#include <gtest/gtest.h>

#include "lib/digest/digest.h"

namespace tv::digest {
namespace {

TEST(Scrypt, KnownVectors) {
  // RFC 7914, section 12.
  struct V {
    const char *password, *salt;
    int ln;
    std::uint32_t r, p;
    const char* hex;
  } vectors[] = {
      {"password", "NaCl", 10, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb9"
       "4a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 14, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc"
       "0d651e40dfcf017b45575887"},
  };
  for (const V& v : vectors) {
    // Asks for 64 bytes, twice what a stored record holds, so the requested length is exercised as
    // well.
    auto out = Scrypt(v.password, v.salt, v.ln, v.r, v.p, 64);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(HexLower(*out), v.hex) << v.password;
  }
}

TEST(Password, BothFormsVerifyAndWrongPasswordsFail) {
  auto stored = HashPassword("correct horse");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->starts_with("$scrypt$ln=15,r=8,p=1$")) << *stored;
  EXPECT_TRUE(IsCurrentHash(*stored));
  auto again = HashPassword("correct horse");
  ASSERT_TRUE(again);
  // Equal records for the same password would mean that the salt is not drawn afresh on each call.
  EXPECT_NE(*stored, *again) << "a salt of its own per password";

  const std::string legacy = Md5Encrypt("correct horse", "global-salt");
  EXPECT_FALSE(IsCurrentHash(legacy));
  // In the cut-short case, dropping 4 Base64 characters leaves 40, which still decode, but to 30
  // bytes instead of 32. In the cost case, substr(22) skips exactly "$scrypt$ln=15,r=8,p=1$", so
  // salt and hash stay valid and ln=30 alone causes the refusal.
  struct C {
    const char* what;
    std::string password, stored;
    PasswordMatch want;
  } cases[] = {
      {"current, right", "correct horse", *stored, PasswordMatch::Yes},
      {"current, wrong", "correct hors", *stored, PasswordMatch::No},
      {"current, empty", "", *stored, PasswordMatch::No},
      {"legacy, right", "correct horse", legacy, PasswordMatch::YesLegacy},
      {"legacy, wrong", "Correct horse", legacy, PasswordMatch::No},
      {"legacy of another salt", "correct horse", Md5Encrypt("correct horse", "other"), PasswordMatch::No},
      {"hash cut short (a prefix of the output must not pass)", "correct horse", stored->substr(0, stored->size() - 4), PasswordMatch::No},
      {"cost beyond the bound", "correct horse", "$scrypt$ln=30,r=8,p=1$" + stored->substr(22), PasswordMatch::No},
      {"no record", "", "", PasswordMatch::No},
      {"not hex", "x", std::string(32, 'z'), PasswordMatch::No},
  };
  for (const C& c : cases) EXPECT_EQ(VerifyPassword(c.password, c.stored, "global-salt"), c.want) << c.what;
}

}  // namespace
}  // namespace tv::digest
