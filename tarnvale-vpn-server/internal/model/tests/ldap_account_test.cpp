// Directory checks against a real slapd with plain and TLS listeners.
#include <gtest/gtest.h>

#include "lib/testkit/slapd_process.h"
#include "tarnvale-vpn-server/internal/model/account_check.h"

namespace tvpn::internal::model {
namespace {

using tv::testkit::SlapdProcess;

const std::string kPeople = std::string("ou=people,") + SlapdProcess::kBaseDn;

std::string Person(const std::string& uid, const std::string& ou, const std::string& password,
                   const std::string& uac) {
  std::string dn = "uid=" + uid + "," + ou;
  std::string s = "dn: " + dn + "\nobjectClass: inetOrgPerson\nobjectClass: tvAccount\nuid: " + uid +
                  "\ncn: " + uid + "\nsn: " + uid + "\nuserPassword: " + password + "\n";
  if (!uac.empty()) s += "userAccountControl: " + uac + "\n";
  return s + "\n";
}

class LdapAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = SlapdProcess::Start(&why_).release();
    if (!slapd_) return;
    std::string other = std::string("ou=other,") + SlapdProcess::kBaseDn;
    std::string ldif = "dn: " + other + "\nobjectClass: organizationalUnit\nou: other\n\n" +
                       Person("alice", kPeople, "alice-pw", "512") + Person("frozen", kPeople, "frozen-pw", "514") +
                       Person("flags", kPeople, "flags-pw", "66050") + Person("st*r", kPeople, "star-pw", "") +
                       Person("twin", kPeople, "twin-pw", "") + Person("twin", other, "twin-pw", "");
    std::string err;
    if (!slapd_->Add(ldif, &err)) {
      why_ = "ldapadd failed: " + err;
      delete slapd_;
      slapd_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
    tv::ldap::SetCaFileForTest("");
  }
  void SetUp() override {
    if (!slapd_) GTEST_SKIP() << why_;
  }

  static AccountSource Source(const std::string& url) {
    AccountSource s;
    s.LdapUrl = url;
    s.LdapUserName = SlapdProcess::kRootDn;
    s.LdapPassword = slapd_->RootPassword();
    s.LdapFilter = "(objectClass=inetOrgPerson)";
    s.LdapAttributeMap = R"({"username":"uid","realName":"cn"})";
    return s;
  }

  static inline SlapdProcess* slapd_ = nullptr;
  static inline std::string why_;
};

TEST_F(LdapAccountTest, CheckCases) {
  AccountSource plain = Source(slapd_->LdapUrl());
  AccountSource no_username = plain;
  no_username.LdapAttributeMap = R"({"realName":"cn"})";
  AccountSource bad_service = plain;
  bad_service.LdapPassword = "wrong";
  struct Case {
    const char* what;
    const AccountSource& src;
    std::string name, password, base;
    std::string want;  // empty: accepted; otherwise the exact text, or a prefix ending in "*"
  } cases[] = {
      {"right password", plain, "alice", "alice-pw", kPeople, ""},
      {"wrong password", plain, "alice", "nope", kPeople, kLdapBindFailed},
      {"514 and a wrong password", plain, "frozen", "nope", kPeople, kLdapFrozen},
      {"514 and the right password binds", plain, "frozen", "frozen-pw", kPeople, ""},
      {"other flags are not frozen", plain, "flags", "nope", kPeople, kLdapBindFailed},
      {"empty password", plain, "alice", "", kPeople, kLdapBindFailed},
      {"empty password, 514", plain, "frozen", "", kPeople, kLdapFrozen},
      {"no such user", plain, "nobody", "x", kPeople, kLdapNoUser},
      {"two entries below the base", plain, "twin", "twin-pw", SlapdProcess::kBaseDn, kLdapManyUsers},
      {"one of the twins below its own base", plain, "twin", "twin-pw", kPeople, ""},
      // escaped: a literal asterisk, never a wildcard
      {"name with a literal *", plain, "st*r", "star-pw", kPeople, ""},
      {"name * matches no one", plain, "*", "x", SlapdProcess::kBaseDn, kLdapNoUser},
      {"name closing the filter", plain, "alice)(uid=*", "alice-pw", kPeople, kLdapNoUser},
      {"attribute map without username", no_username, "alice", "alice-pw", kPeople, "Bad search filter*"},
      {"service account refused", bad_service, "alice", "alice-pw", kPeople, "Invalid credentials*"},
  };
  for (const auto& c : cases) {
    auto r = CheckLdapWithSource(c.src, c.name, c.password, c.base);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else if (c.want.back() == '*') {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.want) << c.what;
    }
  }
}

TEST_F(LdapAccountTest, EmptyPasswordSendsNoBind) {
  const std::string dn = "uid=alice," + kPeople;
  AccountSource plain = Source(slapd_->LdapUrl());
  ASSERT_TRUE(CheckLdapWithSource(plain, "alice", "alice-pw", kPeople));
  int before = slapd_->BindCount(dn);
  ASSERT_GE(before, 1);  // the log does show user binds
  EXPECT_EQ(CheckLdapWithSource(plain, "alice", "", kPeople).error(), kLdapBindFailed);
  EXPECT_EQ(slapd_->BindCount(dn), before);
}

TEST_F(LdapAccountTest, LdapsVerifiesCertificateAndHost) {
  struct Case {
    const char* what;
    std::string ca;
    std::string host;
    bool ok;
  } cases[] = {
      {"trusted CA, matching address", slapd_->CaFile(), "127.0.0.1", true},
      {"untrusted CA", slapd_->OtherCaFile(), "127.0.0.1", false},
      {"trusted CA, host name not in the certificate", slapd_->CaFile(), "localhost", false},
  };
  for (const auto& c : cases) {
    tv::ldap::SetCaFileForTest(c.ca);
    auto r = CheckLdapWithSource(Source(slapd_->LdapsUrl(c.host)), "alice", "alice-pw", kPeople);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error());
  }
  tv::ldap::SetCaFileForTest("");
}

TEST_F(LdapAccountTest, PasswordChangeWritesUnicodePwd) {
  AccountSource plain = Source(slapd_->LdapUrl());
  ASSERT_TRUE(UpdateLdapPasswordWithSource(plain, "alice", "abcd", kPeople));
  // '"abcd"' as UTF-16LE: 12 bytes.
  EXPECT_NE(slapd_->Search("uid=alice," + kPeople, "(objectClass=*)", "unicodePwd").find("unicodePwd:: IgBhAGIAYwBkACIA\n"),
            std::string::npos);
  EXPECT_EQ(UpdateLdapPasswordWithSource(plain, "nobody", "abcd", kPeople).error(), kLdapNoUser);
}

TEST(UnicodePwd, Encoding) {
  EXPECT_EQ(*EncodeUnicodePwd("abcd"), std::string("\"\0a\0b\0c\0d\0\"\0", 12));
  EXPECT_EQ(*EncodeUnicodePwd("é"), std::string("\"\0\xe9\0\"\0", 6));
  EXPECT_EQ(*EncodeUnicodePwd("\xf0\x9f\x98\x80"), std::string("\"\0\x3d\xd8\x00\xde\"\0", 8));  // surrogate pair
  EXPECT_FALSE(EncodeUnicodePwd("\xff"));
  EXPECT_FALSE(EncodeUnicodePwd("\xc3"));
}

TEST(FilterEscape, Rfc4515) {
  EXPECT_EQ(EscapeFilterValue("a*b(c)d\\e"), "a\\2ab\\28c\\29d\\5ce");
  EXPECT_EQ(EscapeFilterValue(std::string("x\0y", 3)), "x\\00y");
  EXPECT_EQ(EscapeFilterValue("plain.name-1"), "plain.name-1");
}

}  // namespace
}  // namespace tvpn::internal::model
