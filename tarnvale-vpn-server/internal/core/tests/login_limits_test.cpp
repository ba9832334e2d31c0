// Logins while a dependency misbehaves: a directory that never answers, a
// store frozen with SIGSTOP, one account logging in many times at once.
// Each holds only the logins that need it, and every login gets an answer
// within the time limits (shortened here through the settings).
//
// The machine may be loaded (a 2-core CI running the whole suite): a free
// login may take seconds. So each case makes "held" mean waiting out a
// whole limit or forever, and sets the bounds between that and a free
// login's time with room to spare, or against a time measured in the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <bson/bson.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/async/pools.h"
#include "lib/digest/password.h"
#include "lib/model/collections.h"
#include "lib/testkit/delay_proxy.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-vpn-server/internal/core/tests/gateway_fixture.h"
#include "tarnvale-vpn-server/internal/model/account_check.h"
#include "tarnvale-vpn-server/internal/model/record_queue.h"
#include "tarnvale-vpn-server/internal/model/tests/store_env.h"

namespace tvpn::internal::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace mongo = common::mongo;
using namespace tv::model::collections;

// The sanitized build runs the store and the gateway several times slower:
// its limits, and the answers' times checked against them, stretch alike.
#ifdef TV_SANITIZE
constexpr int kSlow = 4;
#else
constexpr int kSlow = 1;
#endif

// A store call's limit, the driver's included: with the store frozen every
// login is answered in about this, never in twice this (a queued call
// that waited its limit and then another, or two calls in a row).
constexpr auto kStoreLimit = 4s * kSlow;
// How long a password check waits for its turn and its answer.
constexpr auto kCheckWait = 6s * kSlow;
// What curl waits: past it a login counts as held for good.
constexpr int kCurlSeconds = 60 * kSlow;

std::chrono::milliseconds Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

void Insert(const char* coll, const std::string& json) {
  bson_error_t err;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &err);
  ASSERT_TRUE(doc) << err.message << ": " << json;
  mongo::Doc d(doc);
  auto r = mongo::InsertOne(coll, d.get());
  ASSERT_TRUE(r) << r.error().text;
}

struct Outcome {
  bool logged_in = false;
  std::string body;
  Clock::duration took{};
};

class LoginLimitsTest : public GatewayTest {
 protected:
  void SetUp() override {
    std::string why;
    store_ = model::testing::Docstore::Start(&why);
    if (!store_) GTEST_SKIP() << why;
    // The gateway's store settings: a reply and a server waited for as
    // long as a store call. The store is reached through a proxy that can
    // make its replies late.
    proxy_ = std::make_unique<tv::testkit::DelayProxy>(store_->Port());
    store_->ConnectFresh(30, kStoreLimit / 1s, Ms(kStoreLimit).count(), proxy_->port());
    StartGateway();
    config::Settings s = config::Get();
    s.StoreCallLimit = kStoreLimit;
    s.LdapConnectLimit = 500ms * kSlow;
    s.LdapOperationLimit = 500ms * kSlow;
    s.PasswordCheckWait = kCheckWait;
    config::SetForTest(s);
    Insert(SettingTableName, R"({"banner":"Welcome","homePage":"home"})");
    auto hash = tv::digest::HashPassword("local-pw");
    ASSERT_TRUE(hash) << hash.error();
    for (int i = 0; i < 4; ++i)
      Insert(AccountTableName,
             fmt::format(R"({{"name":"loc{}","password":"{}","source":"local","status":1}})", i, *hash));
  }
  void TearDown() override {
    if (proxy_) proxy_->SetDelay(0ms);
    if (frozen_) tv::testkit::ContinueProcess(store_->Pid());
    (void)model::FlushRecords(10s);
    tv::async::WaitAllIdle(30s);
  }

  // The XML login of `name` from the loopback address `from`.
  Outcome Login(const std::string& name, const std::string& password, const std::string& from) {
    const std::string body =
        R"(<?xml version="1.0" encoding="UTF-8"?><config-auth client="vpn" type="auth-reply" aggregate-auth-version="2">)"
        "<auth><username>" + name + "</username><password>" + password + "</password></auth></config-auth>";
    const auto start = Clock::now();
    auto r = tv::testkit::Curl("POST", base + "/",
                               {"-A", "OpenConnect-test", "-H", "X-Aggregate-Auth: 1", "-H", "X-Transcend-Version: 1",
                                "--interface", from, "--max-time", std::to_string(kCurlSeconds), "--data-binary", body});
    Outcome out;
    out.took = Clock::now() - start;
    out.body = r.body;
    out.logged_in = r.status == 200 && r.body.find("session-token") != std::string::npos;
    return out;
  }

  // The own client's password login of `name` from `from`.
  Outcome OwnLogin(const std::string& name, const std::string& password, const std::string& from) {
    const std::string body = nlohmann::json{{"username", name}, {"password", password}, {"deviceCode", "dev-" + from},
                                            {"hostname", "h"}, {"os", "linux"}}
                                 .dump();
    const auto start = Clock::now();
    auto r = tv::testkit::Curl("POST", base + "/api/v1/user/login/account",
                               {"--interface", from, "--max-time", std::to_string(kCurlSeconds), "--data-binary", body});
    Outcome out;
    out.took = Clock::now() - start;
    out.body = r.body;
    out.logged_in = nlohmann::json::parse(r.body, nullptr, false).value("code", -1) == 200;
    return out;
  }

  // Every connection of the store's pool opened and signed in while the
  // replies are still quick: a connection opened while they are late would
  // cost its sign-in's round trips too.
  void OpenStoreConnections() {
    proxy_->SetDelay(300ms);
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i)
      threads.emplace_back([] {
        bson_t empty = BSON_INITIALIZER;
        (void)mongo::FindOne(SettingTableName, &empty);
      });
    for (auto& t : threads) t.join();
    proxy_->SetDelay(0ms);
  }

  // `n` logins at once, each in a thread of its own.
  std::vector<Outcome> Many(int n, const std::function<Outcome(int)>& one) {
    std::vector<Outcome> out(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { out[i] = one(i); });
    for (auto& t : threads) t.join();
    return out;
  }

  static bool Refused(const Outcome& o, const std::string& text) {
    return o.body.find("param1=\"" + text + "\"") != std::string::npos;
  }

  std::unique_ptr<model::testing::Docstore> store_;
  std::unique_ptr<tv::testkit::DelayProxy> proxy_;
  bool frozen_ = false;
};

// 40 logins of directory accounts against a port that never answers take
// the directory's pool and are answered as a directory failure: those that
// got a thread at the directory's own limit, the others when their wait for
// one runs out. Local logins of other accounts meanwhile answer as if
// nothing happened; one that needed a directory thread would wait out the
// check's wait.
TEST_F(LoginLimitsTest, SilentDirectoryHoldsOnlyDirectoryLogins) {
  config::Settings s = config::Get();
  s.LdapConnectLimit = s.LdapOperationLimit = kCheckWait / 4;
  config::SetForTest(s);
  tv::testkit::SilentPort silent;  // its connections end with the test
  Insert(AccountSourceTableName,
         fmt::format(R"j({{"ldapUrl":"ldap://127.0.0.1:{}","ldapUserName":"cn=svc","ldapPassword":"svc-pw",)j"
                     R"j("ldapFilter":"(objectClass=*)","ldapAttributeMap":"{{\"username\":\"uid\"}}"}})j",
                     silent.port()));
  for (int i = 0; i < 40; ++i)
    Insert(AccountTableName, fmt::format(R"({{"name":"dir{}","source":"ldap","status":1,"baseDN":"dc=x"}})", i));

  std::vector<Outcome> directory, local;
  std::thread flood([&] {
    directory = Many(40, [&](int i) { return Login(fmt::format("dir{}", i), "pw", fmt::format("127.0.0.{}", 2 + i % 8)); });
  });
  while (silent.accepted() < 8) std::this_thread::sleep_for(10ms);
  local = Many(4, [&](int i) { return Login(fmt::format("loc{}", i), "local-pw", "127.0.0.20"); });
  flood.join();

  for (const Outcome& o : local) {
    EXPECT_TRUE(o.logged_in) << o.body;
    EXPECT_LT(o.took, kCheckWait) << "a local login waited as long as a check held by the directory";
  }
  for (const Outcome& o : directory) {
    EXPECT_FALSE(o.logged_in);
    EXPECT_TRUE(Refused(o, "用户名或密码错误")) << o.body;
    // At most the wait for a thread and the directory's limit, with room for
    // a loaded machine's clients; held with the directory it would be curl's.
    EXPECT_LT(o.took, 3 * kCheckWait) << "answered at the directory's limit or the wait's, not held with the directory";
  }
  // The connection log tells why: the directory's time limit.
  ASSERT_TRUE(model::FlushRecords(10s));
  bson_t filter = BSON_INITIALIZER;
  BSON_APPEND_INT32(&filter, "status", 0);
  auto refused = mongo::FindAll(ActiveLogTableName, &filter);
  bson_destroy(&filter);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 40u);
  for (const auto& d : *refused) {
    auto rec = tv::record::FromBson<model::ActiveLog>(d.get());
    EXPECT_EQ(rec.Info.rfind("Timed out: no answer from the directory within ", 0), 0u) << rec.Info;
  }
}

// With the store frozen, every login started during the freeze is answered
// within about the store call limit, however many there are; once it goes
// on, logins pass again.
TEST_F(LoginLimitsTest, FrozenStoreAnswersEveryLogin) {
  const Outcome before = Login("loc0", "local-pw", "127.0.0.2");
  EXPECT_TRUE(before.logged_in) << before.body;
  frozen_ = true;
  ASSERT_TRUE(tv::testkit::StopProcess(store_->Pid()));
  auto during = Many(48, [&](int i) { return Login(fmt::format("loc{}", i % 4), "local-pw", fmt::format("127.0.0.{}", 2 + i % 16)); });
  for (const Outcome& o : during) {
    EXPECT_FALSE(o.logged_in);
    EXPECT_TRUE(Refused(o, model::kServiceUnavailable)) << o.body;
    EXPECT_LT(o.took, 2 * kStoreLimit) << "a login during the freeze waited the store's limit more than once";
  }
  tv::testkit::ContinueProcess(store_->Pid());
  frozen_ = false;
  Outcome after;
  for (auto until = Clock::now() + 30s * kSlow; Clock::now() < until && !after.logged_in;)
    after = Login("loc1", "local-pw", "127.0.0.3");
  EXPECT_TRUE(after.logged_in) << after.body;
  EXPECT_LT(after.took, kStoreLimit) << "waited out a store call; before the freeze a login took "
                                     << Ms(before.took).count() << " ms";
}

// 64 logins of one account at once from 8 addresses take at most their
// account's share of the hashing: another account's login from another
// address is answered as quickly as ever, and each address's surplus for the
// account is told to come back later, which the gateway's output tells once
// for each address, not once for each refusal.
TEST_F(LoginLimitsTest, OneAccountCannotTakeTheHashing) {
  // Long enough for the account's waiting checks to get their turns one
  // after another on a slow machine.
  config::Settings s = config::Get();
  s.PasswordCheckWait = 60s * kSlow;
  config::SetForTest(s);
  const Outcome alone = Login("loc1", "local-pw", "127.0.0.30");
  ASSERT_TRUE(alone.logged_in) << alone.body;
  std::vector<Outcome> flood;
  std::vector<Clock::time_point> ended(64);
  std::atomic<bool> started{false};
  ::testing::internal::CaptureStderr();
  std::thread t([&] {
    flood = Many(64, [&](int i) {
      started = true;
      Outcome o = Login("loc0", "local-pw", fmt::format("127.0.0.{}", 2 + i % 8));
      ended[i] = Clock::now();
      return o;
    });
  });
  while (!started) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(300ms);
  Outcome other = Login("loc1", "local-pw", "127.0.0.30");
  t.join();
  const std::string output = ::testing::internal::GetCapturedStderr();
  int lines = 0;
  for (size_t at = 0; (at = output.find(model::kTooManyChecks, at)) != std::string::npos; ++at) ++lines;
  int passed = 0, busy = 0;
  std::optional<Clock::time_point> first, last;
  Clock::duration first_took{};
  for (size_t i = 0; i < flood.size(); ++i) {
    const Outcome& o = flood[i];
    if (o.logged_in) {
      ++passed;
      if (!first || ended[i] < *first) first = ended[i], first_took = o.took;
      last = std::max(last.value_or(ended[i]), ended[i]);
    } else if (Refused(o, model::kTooManyChecks)) {
      ++busy;
    } else {
      ADD_FAILURE() << o.body;
    }
  }
  EXPECT_GT(passed, 0);
  EXPECT_GT(busy, 0) << "an address's checks of the account beyond its place wait, the rest are refused";
  EXPECT_EQ(passed + busy, 64);
  EXPECT_GE(lines, 1) << "refusals left no line";
  EXPECT_LE(lines, std::min(busy, 8)) << output;
  // The account's passed checks ran up to three at a time (one, and two on
  // threads nothing else wanted): from the first answer to the last is a
  // hash for every three of them but one (3 or more), timed on this machine
  // now. Another account's login, started among the same crowd
  // of clients, takes about as long as the first passed one: a hash and the
  // crowd's delays. Queued behind the flood it would take a hash for every
  // fourth of its 64 checks, 16, several times the chain.
  EXPECT_TRUE(other.logged_in) << other.body;
  ASSERT_GE(passed, 9) << "the account's share runs one and keeps one waiting for each of the 8 addresses";
  const auto chain = *last - *first;
  EXPECT_LT(other.took, first_took + chain)
      << "alone it took " << Ms(alone.took).count() << " ms, the flood's first passed one " << Ms(first_took).count()
      << " ms; the account's " << passed << " passed checks one after another " << Ms(chain).count() << " ms";
}

// Every reply of the store late: a login's store calls share one budget.
// Replies 1.2 s late: the lookups after the password check go together, so
// three round trips one after another fit the 5 s budget. Replies 2 s late
// and a 3 s budget: every login is answered once its budget is spent. With
// a limit for each call instead, five or more calls in a row would take
// 10 s or more.
TEST_F(LoginLimitsTest, SlowStoreLoginsShareOneBudget) {
  OpenStoreConnections();
  struct Case {
    const char* what;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds budget;
    bool logged_in;
  } cases[] = {
      {"replies 1.2 s late", 1200ms * kSlow, 5000ms * kSlow, true},
      {"replies 2 s late", 2000ms * kSlow, 3000ms * kSlow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Settings s = config::Get();
    s.LoginStoreBudget = c.budget;
    config::SetForTest(s);
    proxy_->SetDelay(c.delay);
    auto logins = Many(4, [&](int i) { return Login(fmt::format("loc{}", i), "local-pw", fmt::format("127.0.0.{}", 2 + i)); });
    proxy_->SetDelay(0ms);
    Clock::duration slowest{};
    for (const Outcome& o : logins) {
      slowest = std::max(slowest, o.took);
      EXPECT_EQ(o.logged_in, c.logged_in) << o.body;
      if (!c.logged_in) EXPECT_TRUE(Refused(o, model::kServiceUnavailable)) << o.body;
      // The budget, and room for the hash and the client on a loaded machine.
      EXPECT_LT(o.took, c.budget + 4s * kSlow) << "the store calls took more than the login's budget";
    }
    std::printf("%s: slowest login %lld ms\n", c.what, static_cast<long long>(Ms(slowest).count()));
    ASSERT_TRUE(model::FlushRecords(30s));
  }
}

// After a clean restart of the store, the pool's connections died with it:
// a login's call on one fails at once and is tried again on a fresh
// connection, so no login is refused.
TEST_F(LoginLimitsTest, LoginsGoOnAfterAStoreRestart) {
  auto before = Many(4, [&](int i) { return Login(fmt::format("loc{}", i), "local-pw", fmt::format("127.0.0.{}", 2 + i)); });
  for (const Outcome& o : before) ASSERT_TRUE(o.logged_in) << o.body;
  ASSERT_TRUE(model::FlushRecords(10s));
  store_->StopClean();
  auto started = store_->StartAgain();
  ASSERT_TRUE(started) << started.error();
  auto after = Many(4, [&](int i) { return Login(fmt::format("loc{}", i), "local-pw", fmt::format("127.0.0.{}", 2 + i)); });
  for (const Outcome& o : after) EXPECT_TRUE(o.logged_in) << o.body;
}

// A directory answering every reply 0.6 s late (a login's three requests
// 1.8 s) at a little more logins a second than its 8 threads serve. A check
// that has a thread runs to its end; one that found none within its wait is
// refused without taking one, so most logins get in. Were a check given up
// while its thread still worked for it, the queue would fill with work for
// callers already gone and nearly every login after the first few would fail.
TEST_F(LoginLimitsTest, SlowDirectoryServesItsCapacity) {
  std::string why;
  auto slapd = tv::testkit::SlapdProcess::Start(&why);
  if (!slapd) GTEST_SKIP() << why;
  const std::string people = std::string("ou=people,") + tv::testkit::SlapdProcess::kBaseDn;
  constexpr int kLogins = 40;
  std::string ldif;
  for (int i = 0; i < kLogins; ++i)
    ldif += fmt::format("dn: uid=dir{0},{1}\nobjectClass: inetOrgPerson\nuid: dir{0}\ncn: dir{0}\nsn: dir{0}\n"
                        "userPassword: dir-pw\n\n",
                        i, people);
  ASSERT_TRUE(slapd->Add(ldif, &why)) << why;
  tv::testkit::DelayProxy directory(static_cast<uint16_t>(slapd->Port()), 600ms);
  Insert(AccountSourceTableName,
         nlohmann::json{{"ldapUrl", fmt::format("ldap://127.0.0.1:{}", directory.port())},
                        {"ldapUserName", tv::testkit::SlapdProcess::kRootDn},
                        {"ldapPassword", slapd->RootPassword()},
                        {"ldapFilter", "(objectClass=inetOrgPerson)"},
                        {"ldapAttributeMap", R"({"username":"uid"})"}}
             .dump());
  for (int i = 0; i < kLogins; ++i)
    Insert(AccountTableName,
           fmt::format(R"({{"name":"dir{}","source":"ldap","status":1,"baseDN":"{}"}})", i, people));
  config::Settings s = config::Get();
  s.LdapConnectLimit = s.LdapOperationLimit = 5s;
  s.PasswordCheckWait = 2s;
  config::SetForTest(s);

  // One login every 200 ms: 5 a second against about 4.4 served.
  std::vector<Outcome> out(kLogins);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kLogins; ++i) {
    std::this_thread::sleep_until(start + i * 200ms);
    threads.emplace_back(
        [&, i] { out[i] = Login(fmt::format("dir{}", i), "dir-pw", fmt::format("127.0.0.{}", 2 + i % 16)); });
  }
  for (auto& t : threads) t.join();
  int passed = 0;
  for (const Outcome& o : out) passed += o.logged_in;
  EXPECT_GE(passed * 10, kLogins * 7) << passed << " of " << kLogins << " logged in";
  std::printf("slow directory: %d of %d logged in\n", passed, kLogins);
}

// Anyone who knows a name can send wrong passwords for it from many
// addresses. The account's checks are shared between sources, each with one
// place: wrong-password logins at once wait behind each other, while the
// owner's logins from an address of its own, XML and own client, and
// another account's, find their turn; were a fresh address refused for the
// account's other sources, the owner would be told "登录请求过多" every time.
// From 200 addresses, 24 at once, every guess is a fresh source's, and the
// owner waits behind the guesses in flight, a hash for every three; on a
// loaded machine that may be seconds, so the check's wait here is long
// enough for any of them. From 48 addresses that keep guessing, each guess
// comes from a source that has failed before and goes behind the owner, who
// then waits far less than a guess does; queued among them, the owner would
// wait as long.
TEST_F(LoginLimitsTest, FloodOfOneNameLeavesItsOwnerIn) {
  const auto wait = 30s * kSlow;
  config::Settings s = config::Get();
  s.PasswordCheckWait = wait;
  config::SetForTest(s);
  struct Flood {
    const char* what;
    int threads;
    std::function<std::string(int thread, int guess)> from;
    int owner_tries;
    bool guessers_failed_before;
  } floods[] = {
      {"200 addresses", 24, [](int t, int n) { return fmt::format("127.0.1.{}", 1 + (t + 24 * n) % 200); }, 10, false},
      {"48 addresses guessing again", 48, [](int t, int) { return fmt::format("127.0.5.{}", 1 + t); }, 4, true},
  };
  for (size_t f = 0; f < std::size(floods); ++f) {
    const Flood& flood = floods[f];
    SCOPED_TRACE(flood.what);
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<Clock::duration> guesses;  // in the order they ended
    std::vector<std::thread> guessers;
    const int threads = flood.threads;
    for (int t = 0; t < threads; ++t)
      guessers.emplace_back([&, t] {
        for (int n = 0; !stop; ++n) {
          const Outcome o = Login("loc0", "wrong", flood.from(t, n));
          std::lock_guard lock(mu);
          guesses.push_back(o.took);
        }
      });
    // The first wave from fresh sources; when the sources guess again, a
    // second one, which waited behind the whole flood.
    const size_t warm = flood.guessers_failed_before ? 2 * threads : threads;
    for (;;) {
      std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mu);
      if (guesses.size() >= warm) break;
    }
    Clock::duration queued{};
    if (flood.guessers_failed_before) {
      std::lock_guard lock(mu);
      std::vector<Clock::duration> second(guesses.begin() + threads, guesses.begin() + 2 * threads);
      std::nth_element(second.begin(), second.begin() + threads / 2, second.end());
      queued = second[threads / 2];
    }
    // Each case's logins at once, each from an address new to the account.
    auto from = [f](int c, int i) { return fmt::format("127.{}.{}.{}", 1 + f, 2 + c, 1 + i); };
    // Only the XML login's time is set against a guess's: the own client's
    // adds its device writes, which a busy disk may make late.
    struct Case {
      const char* what;
      std::function<Outcome(int)> login;
      int tries;
      bool against_guess;
      std::vector<Clock::duration> took{};
      int passed = 0;
    } cases[] = {
        {"the owner, XML", [&](int i) { return Login("loc0", "local-pw", from(0, i)); }, flood.owner_tries, true},
        {"the owner, own client", [&](int i) { return OwnLogin("loc0", "local-pw", from(1, i)); }, 3, false},
        {"another account", [&](int i) { return Login("loc1", "local-pw", from(2, i)); }, 3, false},
    };
    std::vector<std::thread> owners;
    for (auto& c : cases)
      for (int i = 0; i < c.tries; ++i)
        owners.emplace_back([&c, &mu, i] {
          Outcome o = c.login(i);
          std::lock_guard lock(mu);
          c.passed += o.logged_in;
          c.took.push_back(o.took);
        });
    for (auto& t : owners) t.join();
    stop = true;
    for (auto& t : guessers) t.join();
    for (auto& c : cases) {
      std::sort(c.took.begin(), c.took.end());
      const auto slowest = c.took.back();
      EXPECT_GE(c.passed * 10, c.tries * 8) << c.what << ": " << c.passed << " of " << c.tries;
      // Never waited out a whole check's wait: it found its turn.
      EXPECT_LT(slowest, wait) << c.what;
      if (flood.guessers_failed_before && c.against_guess)
        EXPECT_LT(slowest, queued) << c.what << " waited about as long as a guess from a source that failed before";
      std::printf("%s, %s: %d of %d, median %lld ms, slowest %lld ms, beside %zu guesses", flood.what, c.what,
                  c.passed, c.tries, static_cast<long long>(Ms(c.took[c.took.size() / 2]).count()),
                  static_cast<long long>(Ms(slowest).count()), guesses.size());
      if (flood.guessers_failed_before) std::printf(" (a guess waited %lld ms)", static_cast<long long>(Ms(queued).count()));
      std::printf("\n");
    }
  }
}

}  // namespace
}  // namespace tvpn::internal::core
