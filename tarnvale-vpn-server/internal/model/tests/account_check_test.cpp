// CheckAccount end to end: accounts in our document server, directory
// accounts in a real slapd.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "lib/digest/digest.h"
#include "lib/model/collections.h"
#include "lib/testkit/slapd_process.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/model/account_check.h"
#include "tarnvale-vpn-server/internal/model/tests/store_env.h"

namespace tvpn::internal::model {
namespace {

namespace mongo = common::mongo;
using namespace tv::model::collections;
using tv::record::Time;
using tv::testkit::SlapdProcess;

// Used both to hash the stored passwords and as the settings' salt; if the two differed, the right
// passwords would be refused.
constexpr const char* kSalt = "test-salt";
const std::string kPeople = std::string("ou=people,") + SlapdProcess::kBaseDn;

template <class R>
void Insert(const char* coll, const R& r) {
  mongo::Doc d;
  tv::record::ToBson(r, d.get());
  // A fatal assertion leaves only this helper, so after a failed insert the test is marked failed
  // but goes on.
  ASSERT_TRUE(mongo::InsertOne(coll, d.get()));
}

// Starts the document server and the directory server once for the suite and shares them between
// tests. SetUp connects to the store and sets the settings anew for each test.
class CheckAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership passes to the raw static pointers, and TearDownTestSuite deletes them. A null
    // pointer makes SetUp skip the tests with the reason in why_.
    store_ = testing::Docstore::Start(&why_).release();
    if (!store_) return;
    slapd_ = SlapdProcess::Start(&why_).release();
    if (!slapd_) return;
    std::string err;
    // The directory's only person. The account control value 514 is what the refused logins below
    // depend on, while her right password is still accepted.
    if (!slapd_->Add("dn: uid=dora," + kPeople + "\nobjectClass: inetOrgPerson\nobjectClass: tvAccount\n"
                     "uid: dora\ncn: dora\nsn: dora\nuserPassword: dora-pw\nuserAccountControl: 514\n\n",
                     &err)) {
      why_ = err;
      delete slapd_;
      // Cleared so that SetUp skips the tests and the teardown does not delete the server twice;
      // deleting null does nothing.
      slapd_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete slapd_;
    delete store_;
    slapd_ = nullptr;
    store_ = nullptr;
  }
  void SetUp() override {
    if (!store_ || !slapd_) GTEST_SKIP() << why_;
    store_->ConnectFresh();
    // Starts from default settings, so nothing set by an earlier test remains.
    config::Settings s;
    s.AccountSalt = kSalt;
    config::SetForTest(s);
  }
  static inline testing::Docstore* store_ = nullptr;
  static inline SlapdProcess* slapd_ = nullptr;
  static inline std::string why_;
};

TEST_F(CheckAccountTest, Cases) {
  std::string hash = tv::digest::Md5Encrypt("right", kSalt);
  Insert(AccountTableName, Account{.Name = "loc", .Source = "local", .Password = hash, .Status = 1});
  Insert(AccountTableName, Account{.Name = "cold", .Source = "local", .Password = hash, .Status = 2});
  // The expiry is one second after the 1970 epoch, long past, yet status stays 1: the case shows
  // that the check goes by status and not by date.
  Insert(AccountTableName, Account{.Name = "old", .Source = "local", .Password = hash,
                                   .ExpireTime = Time{1000}, .Status = 1});
  // The capitals matter: the source name is compared as written, so this account gets the
  // unsupported-source answer.
  Insert(AccountTableName, Account{.Name = "caps", .Source = "LDAP", .Status = 1});
  Insert(AccountTableName, Account{.Name = "dora", .Source = "ldap", .BaseDN = kPeople, .Status = 1});

  // Has to run before the account source is inserted below, because it checks what a directory
  // account gets when none is configured.
  struct Case {
    const char* what;
    std::string name, password, want;  // want empty: accepted
  } before_source[] = {
      {"directory account without an account source", "dora", "dora-pw", "not found"},
  };
  for (const auto& c : before_source) {
    auto r = CheckAccount(c.name, c.password);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.want) << c.what;
    // A missing account source counts as a refused login, not as a store failure.
    EXPECT_FALSE(r.error().store) << c.what;
  }

  // Points the check at the running directory server and maps the user name to uid, the attribute
  // dora was added with.
  Insert(AccountSourceTableName,
         AccountSource{.LdapUrl = slapd_->LdapUrl(), .LdapUserName = SlapdProcess::kRootDn,
                       .LdapPassword = slapd_->RootPassword(), .LdapFilter = "(objectClass=inetOrgPerson)",
                       .LdapAttributeMap = R"({"username":"uid"})"});
  // An empty want means the login is accepted. The order of these cases is free, as the accounts
  // are all in place by now.
  Case cases[] = {
      {"local, right password", "loc", "right", ""},
      {"local, wrong password", "loc", "wrong", kWrongPassword},
      {"local, frozen, right password", "cold", "right", kAccountUnavailable},
      {"local, expired date but status 1", "old", "right", ""},
      {"unknown name", "ghost", "right", kAccountUnavailable},
      {"name in another case", "LOC", "right", kAccountUnavailable},
      {"source in capitals", "caps", "x", kUnsupportedSource},
      {"directory, right password", "dora", "dora-pw", ""},
      {"directory, wrong password, 514", "dora", "nope", kLdapFrozen},
      {"directory, empty password, 514", "dora", "", kLdapFrozen},
  };
  for (const auto& c : cases) {
    auto r = CheckAccount(c.name, c.password);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // an accepted login.
      EXPECT_TRUE(r) << c.what << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text, c.want) << c.what;
    EXPECT_FALSE(r.error().store) << c.what;
    }
  }

  // The handlers' form runs on the pools and resumes on the caller's thread.
  boost::asio::io_context io;
  // A placeholder error: if the coroutine never assigned its result, the text check below would
  // fail and show it.
  std::expected<Account, LoginFailure> on_pool = std::unexpected(LoginFailure{"not run"});
  StoreBudget budget(std::chrono::seconds(5));
  std::thread::id resumed;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        on_pool = co_await CheckAccountOnPools("loc", "wrong", "192.0.2.7", budget);
        resumed = std::this_thread::get_id();
      },
      boost::asio::detached);
  // Runs the coroutine on this thread and returns once it has finished, so the locals it captured
  // by reference outlive it.
  io.run();
  EXPECT_EQ(on_pool.error().text, kWrongPassword);
  // Shows that the work done on the pools came back to the thread running the io_context before
  // the coroutine went on.
  EXPECT_EQ(resumed, std::this_thread::get_id());

  ASSERT_TRUE(UpdateLdapAccountPassword("dora", "abcd", kPeople));
  // Reads the entry back from the directory, so the test covers what was stored and not just the
  // call's success. The double colon marks a base64 value in LDIF.
  EXPECT_NE(slapd_->Search("uid=dora," + kPeople, "(objectClass=*)", "unicodePwd").find("unicodePwd:: IgBhAGIAYwBkACIA"),
            std::string::npos);
}

}  // namespace
}  // namespace tvpn::internal::model
