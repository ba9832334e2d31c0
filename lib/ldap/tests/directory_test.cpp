// The directory client against peers that misbehave: a port that accepts
// and never answers, a slapd stopped with SIGSTOP, and a slapd whose size
// limit is below the number of entries a search finds.
#include "lib/ldap/directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"

namespace tv::ldap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tv::testkit::SlapdOptions;
using tv::testkit::SlapdProcess;

const std::string kPeople = std::string("ou=people,") + SlapdProcess::kBaseDn;
const std::string kReader = std::string("cn=reader,") + SlapdProcess::kBaseDn;
constexpr Limits kShort{.connect = 400ms, .operation = 400ms};

std::string Users(int n, const std::string& ou = kPeople) {
  std::string ldif = "dn: " + kReader + "\nobjectClass: inetOrgPerson\ncn: reader\nsn: r\nuserPassword: reader-pw\n\n";
  for (int i = 0; i < n; ++i)
    ldif += "dn: uid=u" + std::to_string(i) + "," + ou + "\nobjectClass: inetOrgPerson\nuid: u" + std::to_string(i) +
            "\ncn: U " + std::to_string(i) + "\nsn: s\n\n";
  return ldif;
}

// Each step against a peer that never answers ends at its limit with the
// time-out text; the TLS handshake has no limit of libldap's own.
TEST(DirectoryLimits, SilentPeer) {
  tv::testkit::SilentPort silent;
  const std::string host = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    const char* what;
    std::string url;
    bool connects;  // the plain connection opens; the first request hangs
  } cases[] = {{"plain", "ldap://" + host, true}, {"tls", "ldaps://" + host, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    auto conn = Connection::Open(c.url, kShort);
    std::string error;
    if (c.connects) {
      ASSERT_TRUE(conn) << conn.error();
      auto bound = conn->Bind("cn=x", "pw");
      ASSERT_FALSE(bound);
      error = bound.error();
    } else {
      ASSERT_FALSE(conn);
      error = conn.error();
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(error, "Timed out: no answer from the directory within 400 ms");
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
  }
}

// A directory that stops mid-session: the search ends at its limit, and the
// server answers again once it goes on.
TEST(DirectoryLimits, StoppedSlapd) {
  std::string why;
  auto slapd = SlapdProcess::Start(&why, {.ldif = Users(3)});
  if (!slapd) GTEST_SKIP() << why;
  auto conn = Connection::Open(slapd->LdapUrl(), kShort);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->Bind(kReader, "reader-pw"));
  ASSERT_TRUE(tv::testkit::StopProcess(slapd->Pid()));
  const auto start = Clock::now();
  auto found = conn->Search(kPeople, "(uid=*)");
  const auto took = Clock::now() - start;
  tv::testkit::ContinueProcess(slapd->Pid());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Timed out: no answer from the directory within 400 ms");
  EXPECT_LT(took, 2s);
  auto again = Connection::Open(slapd->LdapUrl(), kShort);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->Bind(kReader, "reader-pw"));
  auto all = again->Search(kPeople, "(uid=*)");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 3u);
}

// A directory of more entries than its size limit: one search fails at the
// limit, a paged one returns them all, page by page; a server that does not
// offer paged results gets the one search.
TEST(PagedSearch, PastTheSizeLimit) {
  std::string why;
  auto paged = SlapdProcess::Start(&why, {.size_limit = 100, .paged_past_limit = true, .ldif = Users(1200)});
  if (!paged) GTEST_SKIP() << why;
  auto conn = Connection::Open(paged->LdapUrl(), kShort);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->Bind(kReader, "reader-pw"));
  auto one = conn->Search(kPeople, "(uid=*)");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "Size limit exceeded");
  auto all = conn->SearchAll(kPeople, "(uid=*)");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 1200u) << "three pages of at most " << kPageSize;
  EXPECT_EQ(all->front().First("uid"), "u0");

  auto plain = SlapdProcess::Start(&why, {.size_limit = 100, .hide_controls = true, .ldif = Users(150)});
  ASSERT_TRUE(plain) << why;
  auto c2 = Connection::Open(plain->LdapUrl(), kShort);
  ASSERT_TRUE(c2) << c2.error();
  ASSERT_TRUE(c2->Bind(kReader, "reader-pw"));
  auto over = c2->SearchAll(kPeople, "(uid=*)");
  ASSERT_FALSE(over) << "no paging offered: one search, which meets the limit";
  EXPECT_EQ(over.error(), "Size limit exceeded");
  auto within = c2->SearchAll(kPeople, "(uid=u1*)");
  ASSERT_TRUE(within) << within.error();
  EXPECT_EQ(within->size(), 61u);  // u1, u10-u19, u100-u149
}

}  // namespace
}  // namespace tv::ldap
