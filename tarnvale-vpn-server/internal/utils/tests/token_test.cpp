// Client tokens checked against an independent implementation (PyJWT).
#include "tarnvale-vpn-server/internal/utils/token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <unistd.h>

#include "lib/jwt/hmac_token.h"
#include "tarnvale-vpn-server/config/config.h"

namespace tvpn::internal::utils {
namespace {

// Kept as one absolute path because HavePyJwt tests this very file with access() before any
// command is run with it.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kKey = "test-signing-key";
constexpr const char* kAccount = "5f1e2d3c4b5a69788796a5b4";

// Tells the PyJWT tests whether to run or skip. The access() test comes first, so no shell is
// started when the interpreter is absent. The import names cryptography as well, since the RS256
// case generates an RSA key with it.
bool HavePyJwt() {
  std::string cmd = std::string(kPython) + " -c 'import jwt, cryptography' 2>/dev/null";
  return access(kPython, X_OK) == 0 && std::system(cmd.c_str()) == 0;
}

// Runs a Python program; returns its standard output, trimmed.
std::string Python(const std::string& program) {
  // mkstemp overwrites the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/tv_token_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  std::fputs(program.c_str(), f);
  std::fclose(f);
  // Standard error is merged into the result, so a Python traceback appears in the failed
  // comparison instead of vanishing.
  std::string cmd = std::string(kPython) + " " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads to end of file before pclose, as fread returns 0 only at the end or on an error.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(ClientToken, PyJwtVerifiesOurs) {
  if (!HavePyJwt()) GTEST_SKIP() << "python3-jwt is not installed";
  int64_t now = std::time(nullptr);
  std::string tok = CreateTokenWith(kAccount, "dev-1", kKey, now);
  // Header and claims in their fixed order, byte for byte.
  size_t d1 = tok.find('.'), d2 = tok.find('.', d1 + 1);
  EXPECT_EQ(*tv::jwt::DecodeSegment(tok.substr(0, d1)), R"({"alg":"HS256","typ":"JWT"})");
  // Only exp of the standard claims appears, because the others are 0 or empty and are omitted.
  // The lifetime is 720 hours: 720 * 3600 = 2592000 seconds.
  EXPECT_EQ(*tv::jwt::DecodeSegment(tok.substr(d1 + 1, d2 - d1 - 1)),
            std::string(R"({"accountId":")") + kAccount + R"(","deviceCode":"dev-1","exp":)" +
                std::to_string(now + 2592000) + "}");
  std::string out = Python("import jwt\nc = jwt.decode('" + tok + "', '" + kKey +
                           "', algorithms=['HS256'])\nprint(c['accountId'], c['deviceCode'], c['exp'])\n");
  // PyJWT checks the signature and exp itself before the three claims are printed, so a match
  // shows that both sides agree on the key bytes and the encoding.
  EXPECT_EQ(out, std::string(kAccount) + " dev-1 " + std::to_string(now + 2592000));
  // An empty device code is still written.
  out = Python("import jwt\nprint(sorted(jwt.decode('" + CreateTokenWith("", "", kKey, now) + "', '" + kKey +
               "', algorithms=['HS256'])))\n");
  // Sorting a Python dict yields its keys, so this checks presence and not values. Both ids are
  // empty here and still appear, since accountId and deviceCode are written without omit_empty.
  EXPECT_EQ(out, "['accountId', 'deviceCode', 'exp']");
}

TEST(ClientToken, WeVerifyPyJwtTokens) {
  if (!HavePyJwt()) GTEST_SKIP() << "python3-jwt is not installed";
  int64_t now = std::time(nullptr);
  std::ostringstream prog;
  // Each call of e() prints one token on its own line. The base claims c hold no exp, so the last
  // call, e({}), yields a token without one.
  prog << "import jwt\n"
       << "from cryptography.hazmat.primitives.asymmetric import rsa\n"
       << "k = '" << kKey << "'\nnow = " << now << "\n"
       << "c = {'accountId': '" << kAccount << "', 'deviceCode': 'd'}\n"
       << "rsakey = rsa.generate_private_key(public_exponent=65537, key_size=2048)\n"
       << "def e(extra, key=k, alg='HS256'):\n"
       << "    print(jwt.encode(dict(c, **extra), key, algorithm=alg))\n"
       << "e({'exp': now + 60})\n"
       << "e({'exp': now + 60}, alg='HS512')\n"
       << "e({'exp': now + 60}, alg='HS384')\n"
       << "e({'exp': now - 125})\n"
       << "e({'exp': now + 60, 'nbf': now + 30})\n"
       << "e({'exp': now + 60, 'iat': now + 30})\n"
       << "e({'exp': now + 60}, key='another-key')\n"
       << "e({'exp': now - 125}, key='another-key')\n"
       << "e({'exp': now + 60}, key=None, alg='none')\n"
       << "e({'exp': now + 60}, key=rsakey, alg='RS256')\n"
       << "e({})\n";
  std::istringstream lines(Python(prog.str()));
  // Rows pair with the e() calls above purely by position: the first row reads the first printed
  // token, and so on for eleven of each. Adding or moving a case means changing both lists in
  // step.
  struct Case {
    const char* what;
    const char* error;  // empty: accepted
  } cases[] = {
      {"HS256", ""},
      {"HS512 with the same key", ""},
      {"HS384 with the same key", ""},
      {"expired", "token is expired by 2m5s"},
      {"not yet valid", "token is not valid yet"},
      {"issued in the future", "Token used before issued"},
      {"wrong key", "signature is invalid"},
      {"wrong key and expired: the signature wins", "signature is invalid"},
      {"none", "'none' signature type is not allowed"},
      {"RS256", "key is of invalid type"},
      {"no exp at all", ""},
  };
  for (const auto& c : cases) {
    std::string tok;
    // Running out of lines stops the test here, so a Python program that failed early is not
    // mistaken for a series of rejected tokens.
    ASSERT_TRUE(std::getline(lines, tok)) << c.what;
    // Uses the same now that was written into the program, so the time Python takes does not
    // matter. The expired case is 125 seconds late whatever the delay, which gives "2m5s".
    auto r = ParseTokenWith(tok, kKey, now);
    // Looks at the first character only: a terminating NUL there means an empty text, which marks
    // an accepted token.
    if (*c.error == 0) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->AccountId, kAccount);
      EXPECT_EQ(r->DeviceCode, "d");
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(ClientToken, MalformedTokens) {
  // A fixed clock is enough here because both creation and parsing take the time as an argument.
  int64_t now = 1700000000;
  std::string good = CreateTokenWith(kAccount, "d", kKey, now);
  // Well-formed JSON headers, one without alg and one with an unknown alg, so the parser gets past
  // decoding and fails on the algorithm itself.
  std::string head_none_alg = tv::jwt::EncodeSegment(R"({"typ":"JWT"})");
  std::string head_unknown = tv::jwt::EncodeSegment(R"({"alg":"HS1","typ":"JWT"})");
  // Everything after the first dot, that is payload and signature together. Putting another header
  // and a dot in front gives three segments again.
  std::string claims = good.substr(good.find('.') + 1);
  // Each row isolates one stage of parsing. "a.b" has two segments and good + ".x" has four, while
  // in "bad*.x.y" the asterisk sits at index 3, the offset in the message. The row with exp as
  // text ends in a bogus signature yet expects the JSON error, so claims must be decoded before
  // the signature is checked.
  struct Case {
    std::string token;
    std::string error;
  } cases[] = {
      {"a.b", "token contains an invalid number of segments"},
      {good + ".x", "token contains an invalid number of segments"},
      {"Bearer " + good, "tokenstring should not contain 'bearer '"},
      {"bad*.x.y", "illegal base64 data at input byte 3"},
      {head_none_alg + "." + claims, "signing method (alg) is unspecified."},
      {head_unknown + "." + claims, "signing method (alg) is unavailable."},
      {tv::jwt::EncodeSegment("[1]") + "." + claims, "token header is not a JSON object"},
      {good.substr(0, good.find('.') + 1) + tv::jwt::EncodeSegment(R"({"exp":"soon"})") + ".x",
       R"(json: member "exp" is not an integer)"},
      // one second past exp
      {CreateTokenWith(kAccount, "d", kKey, now - 2592001), "token is expired by 1s"},
  };
  for (const auto& c : cases) {
    auto r = ParseTokenWith(c.token, kKey, now);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error(), c.error) << c.token;
  }
  // Here exp equals now: (now - 2592000) + 2592000. A token is still good in that second and
  // expires one second later, as the last row of the table shows.
  EXPECT_TRUE(ParseTokenWith(CreateTokenWith(kAccount, "d", kKey, now - 2592000), kKey, now));  // exactly at exp
}

TEST(ClientToken, UsesTheConfiguredKey) {
  config::Settings s;
  s.JwtSecretKey = kKey;
  // Must come before CreateToken and ParseToken, which read the key from the settings at the time
  // of the call.
  config::SetForTest(s);
  auto tok = CreateToken(kAccount, "d");
  ASSERT_TRUE(tok);
  // Parsing with the key given explicitly shows that the configured key did the signing; a round
  // trip through ParseToken alone would not.
  EXPECT_TRUE(ParseTokenWith(*tok, kKey, std::time(nullptr)));
  EXPECT_EQ(ParseTokenWith(*tok, "other", std::time(nullptr)).error(), "signature is invalid");
  EXPECT_EQ(ParseToken(*tok)->AccountId, kAccount);
}

// Hours are the largest unit and do not roll over into days: 90061 = 25 * 3600 + 60 + 1. Once a
// larger unit is present the smaller ones are written even when zero, as in "1h0m0s".
TEST(DurationText, Forms) {
  EXPECT_EQ(tv::jwt::DurationText(0), "0s");
  EXPECT_EQ(tv::jwt::DurationText(59), "59s");
  EXPECT_EQ(tv::jwt::DurationText(125), "2m5s");
  EXPECT_EQ(tv::jwt::DurationText(3600), "1h0m0s");
  EXPECT_EQ(tv::jwt::DurationText(90061), "25h1m1s");
}

}  // namespace
}  // namespace tvpn::internal::utils
