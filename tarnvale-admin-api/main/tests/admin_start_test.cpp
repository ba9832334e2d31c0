// The real tarnvale-admin-api binary against tarnvale-docstore with a SCRAM
// login: a first start seeds, a second changes nothing, every start-up
// failure prints its line and ends with status 1, and the stored LDAP
// account source is scheduled at start (against a real slapd).
#include <arpa/inet.h>
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "lib/mongo/session.h"
#include "lib/record/record.h"
#include "lib/testkit/docstore_process.h"
#include "lib/testkit/http_framing.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
namespace mongo = tv::mongo;

// Starts the program's binary as a child process with a controlled environment and checks it from
// outside: through HTTP, its output, its exit status and the database it leaves behind. The
// fixture gives each test a fresh docstore, port and directory, and connects the test process to
// the same database, so `Snapshot` and `StoreSources` work on what the program reads and writes.
// `Argv` turns the environment plus a test's overrides into a command line, and `WaitServing`
// tells a program that answers from one that has exited. Account sources must be stored before the
// program starts, because the schedule is read during start-up.
constexpr const char* kDbUser = "tarnvale";
constexpr const char* kDbPassword = "Db-pa55:w@rd/";  // percent-encoded in the URL
constexpr const char* kAdminPassword = "Initial-Pa55";
constexpr const char* kSalt = "abcdEFGH12345678";

const std::string kBinary = std::string(TV_BINARY_DIR) + "/bin/tarnvale-admin-api";

using Env = std::map<std::string, std::string>;
// Marks a variable that `Argv` must leave out altogether, as distinct from one set to an empty or
// blank value. The leading control byte keeps it from matching a real setting.
constexpr const char* kUnset = "\x01unset";

class AdminStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A docstore that cannot be started skips the test instead of failing it; googletest then does
    // not run the test body, so no test meets a null `store`.
    auto p = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
    if (!p) GTEST_SKIP() << p.error();
    store = std::move(*p);
    port = tv::testkit::FreeLoopbackPort();
    // This is the whole environment of the program: `Argv` passes it through `env -i`, so nothing
    // from the shell that runs the tests leaks in. A setting the program needs must be added here.
    env = {
        {"PATH", "/usr/bin:/bin"},
        // The driver warns at load when /dev/shm holds a stale segment of a
        // killed process that had this pid; its counters are not needed here.
        {"MONGOC_DISABLE_SHM", "1"},
        {"ADMIN_SERVER_HOST", "127.0.0.1"},
        {"ADMIN_SERVER_PORT", std::to_string(port)},
        {"ADMIN_JWT_SECRET_KEY", "jwt-key-for-test"},
        {"ADMIN_ACCOUNT_PASSWORD_SALT", kSalt},
        {"VPN_ACCOUNT_PASSWORD_SALT", "0123456789abcdef0123456789abcdef"},
        {"VPN_API_SECRET", "0123456789abcdef"},
        {"ADMIN_INITIAL_PASSWORD", kAdminPassword},
        {"MONGO_HOST", "127.0.0.1"},
        {"MONGO_PORT", std::to_string(store->Port())},
        {"MONGO_USERNAME", kDbUser},
        {"MONGO_PASSWORD", kDbPassword},
        {"MONGO_DATABASE", "tarnvale"},
        {"UPLOAD_FILE_PATH", (tmp / "static").string()},
    };
    // The test's own connection to the program's database. The `mongo::` calls in `Snapshot`,
    // `StoreSources` and the import check take no connection argument, so they depend on this
    // having succeeded.
    auto r = mongo::Connect({store->UrlWithLogin(kDbUser, kDbPassword, "tarnvale"), "tarnvale", 10, 50});
    ASSERT_TRUE(r) << r.error();
  }

  // Builds `env -i -C <tmp> NAME=value ... <binary>`. `env` replaces itself with the binary, so
  // the exit status a test reads is the program's own, and `-C` makes the temporary directory its
  // working directory.
  std::vector<std::string> Argv(const Env& overrides = {}) const {
    Env e = env;
    for (const auto& [k, v] : overrides) {
      // An override replaces the default of the same name or adds a new one; `kUnset` removes it.
      // The work is done on a copy, so one case's overrides do not carry over to the next.
      if (v == kUnset) e.erase(k);
      else e[k] = v;
    }
    std::vector<std::string> argv = {"env", "-i", "-C", tmp.path().string()};
    for (const auto& [k, v] : e) argv.push_back(k + "=" + v);
    argv.push_back(kBinary);
    return argv;
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Polls the status route until the program answers or exits.
  bool WaitServing(tv::testkit::Process& p) {
    // The pauses alone add up to 20 seconds (400 times 50 ms), and a request that hangs can add
    // two seconds to its round.
    for (int i = 0; i < 400; ++i) {
      if (tv::testkit::Curl("GET", Base() + "/api/v1/status", {"--max-time", "2"}).status == 200) return true;
      // `Wait` with zero seconds does not block, and -1 means still running. A program that has
      // ended makes the poll give up at once, so the caller can print its output.
      if (p.Wait(std::chrono::seconds(0)) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The stored account sources, in this order, replacing any before.
  static void StoreSources(const std::vector<std::string>& relaxed_json) {
    mongo::Copy copy;
    // The empty filter matches every document, so a case does not inherit the sources of the case
    // before it.
    ASSERT_TRUE(mongo::DeleteMany(copy, "Identity_AccountSource", mongo::Doc().get()));
    // Insertion follows the order of the vector, which the case "only the first source counts"
    // relies on.
    for (const std::string& j : relaxed_json) {
      bson_error_t err;
      mongo::Doc d(bson_new_from_json(reinterpret_cast<const uint8_t*>(j.data()), j.size(), &err));
      ASSERT_NE(d.get(), nullptr) << err.message;
      ASSERT_TRUE(mongo::InsertOne(copy, "Identity_AccountSource", d.get()));
    }
  }

  // Declared first and so destroyed last: the directory outlives the docstore member, and a test's
  // local `Process` is gone before either.
  tv::testkit::TempDir tmp;
  std::unique_ptr<tv::testkit::DocstoreProcess> store;
  int port = 0;
  Env env;
};

// Every document and every index name of the collections the program
// touches, for before/after.
std::map<std::string, std::vector<std::string>> Snapshot() {
  static const char* const kCollections[] = {
      "Account_DeviceAuth", "Account_LoginLog", "Device", "Identity_Account", "Identity_AccountGroup",
      "Identity_Group", "Portal_ApplicationCategory", "Portal_Category", "VPN_AccessLog", "VPN_ActiveLog",
      "VPN_IpMap", "VPN_Policy", "VPN_Setting", "System_DataPerms", "System_Department", "System_Menu",
      "System_LoginLog", "System_OperateLog", "System_Role", "System_RoleMenu", "System_User", "System_UserRole"};
  std::map<std::string, std::vector<std::string>> out;
  mongo::Copy copy;
  for (const char* n : kCollections) {
    auto docs = mongo::FindAll(copy, n, mongo::Doc().get());
    for (const auto& d : docs.value()) out[n].push_back(tv::record::CanonicalJson(d.get()));
    mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(copy.Collection(n), nullptr);
    const bson_t* ix;
    while (mongoc_cursor_next(cur, &ix)) {
      bson_iter_t it;
      // The server makes the `_id_` index by itself for a collection; leaving it out keeps the
      // count to indexes that were asked for. The name is copied into a string here because the
      // cursor's document is valid only until the next step.
      if (bson_iter_init_find(&it, ix, "name") && std::string(bson_iter_utf8(&it, nullptr)) != "_id_")
        out["indexes"].push_back(std::string(n) + "." + bson_iter_utf8(&it, nullptr));
    }
    mongoc_cursor_destroy(cur);
  }
  return out;
}

TEST_F(AdminStartTest, FirstStartSeedsAndASecondChangesNothing) {
  std::map<std::string, std::vector<std::string>> first;
  // Both runs share one docstore and one directory, so the second start meets exactly what the
  // first one left.
  for (int run = 0; run < 2; ++run) {
    tv::testkit::Process p(Argv(), tmp.path());
    ASSERT_TRUE(WaitServing(p)) << p.Out() << p.Err();
    EXPECT_EQ(tv::testkit::Curl("GET", Base() + "/api/v1/status").body, "tarnvale-admin: 0.0.1");
    EXPECT_EQ(tv::testkit::Curl("GET", Base() + "/").Header("Content-Type"), "text/html; charset=utf-8");
    // The program is stopped before the snapshot is taken, so it cannot write while the
    // collections are being read one after another.
    p.Stop();
    auto now = Snapshot();
    if (run == 1) {
      EXPECT_EQ(now, first);
      break;
    }
    // Copied before the lookups below: `now[...]` inserts an empty entry for a name that is
    // missing, which would make the comparison in the second run fail.
    first = now;
    EXPECT_EQ(now["indexes"].size(), 26u + 13u);
    EXPECT_EQ(now["System_Menu"].size(), 25u);
    EXPECT_EQ(now["System_Role"].size(), 1u);
    EXPECT_EQ(now["System_RoleMenu"].size(), 25u);
    EXPECT_EQ(now["System_User"].size(), 1u);
    EXPECT_EQ(now["System_UserRole"].size(), 1u);
    EXPECT_EQ(now["VPN_Setting"].size(), 1u);
    // The administrator's password is stored in the scrypt form.
    EXPECT_NE(now["System_User"].at(0).find("\"password\" : \"$scrypt$ln=15,r=8,p=1$"), std::string::npos)
        << now["System_User"].at(0);
    // The test does not create this directory; it exists because the program made the one named by
    // `UPLOAD_FILE_PATH`.
    EXPECT_TRUE(fs::is_directory(tmp / "static"));
    // No secret of the settings reaches the output.
    for (const char* secret : {kDbPassword, kAdminPassword, "jwt-key-for-test"})
      EXPECT_EQ((p.Out() + p.Err()).find(secret), std::string::npos) << secret;
  }
}

// Raw requests whose length could be read two ways: each is answered once,
// before any route or middleware, and the connection closed, so the request
// hidden behind it is never served.
TEST_F(AdminStartTest, EachRequestIsReadOneWay) {
  tv::testkit::Process p(Argv(), tmp.path());
  ASSERT_TRUE(WaitServing(p)) << p.Out() << p.Err();
  for (const auto& c : tv::testkit::FramingCases("/api/v1/framing-probe", "127.0.0.1")) {
    SCOPED_TRACE(c.name);
    auto got = tv::testkit::RawExchange(static_cast<uint16_t>(port), c.wire, false);
    EXPECT_TRUE(got.closed) << got.bytes;
    // A case with status 0 holds two requests that must both be answered. With any other status
    // there must be exactly one response, carrying that status; a second one would mean the hidden
    // request was served.
    if (c.status == 0) {
      EXPECT_EQ(got.statuses.size(), 2u) << got.bytes;
    } else {
      EXPECT_EQ(got.statuses, std::vector<int>{c.status}) << got.bytes;
    }
  }
  // An ordinary request still gets through after the refusals, so closing those connections did
  // not disturb the listener.
  EXPECT_EQ(tv::testkit::Curl("GET", Base() + "/api/v1/status").status, 200);
  p.Stop();
  EXPECT_NE(p.Err().find("http: refused a request from 127.0.0.1:"), std::string::npos) << p.Err();
}

TEST_F(AdminStartTest, StartUpFailuresPrintTheirLineAndExitOne) {
  // The listen port, taken by another socket.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one, and `getsockname` then reads back which it
  // chose. The socket stays open until the end of the test, so the port is occupied for every
  // case.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken_port = std::to_string(ntohs(addr.sin_port));
  tv::testkit::WriteFile(tmp / "plain-file", "x");

  struct Case {
    const char* what;
    Env overrides;
    std::string line;  // within the only line printed
    bool seeded;       // the database steps ran before the failure
  } cases[] = {
      {"empty signing key", {{"ADMIN_JWT_SECRET_KEY", kUnset}}, "ADMIN_JWT_SECRET_KEY is not set", false},
      {"empty console salt", {{"ADMIN_ACCOUNT_PASSWORD_SALT", " "}}, "ADMIN_ACCOUNT_PASSWORD_SALT is not set", false},
      {"upload path is a file", {{"UPLOAD_FILE_PATH", (tmp / "plain-file").string()}}, "创建上传文件目录失败:  mkdir ", false},
      {"short initial password", {{"ADMIN_INITIAL_PASSWORD", "1234567"}}, "ADMIN_INITIAL_PASSWORD must hold", false},
      {"port taken", {{"ADMIN_SERVER_PORT", taken_port}}, "http server start error:  listen tcp 127.0.0.1:" + taken_port, true},
  };
  // The order of the cases matters because they share one docstore: the case that seeds comes
  // last, since its user document would break the expectation of zero users in a case after it.
  for (const auto& c : cases) {
    auto r = tv::testkit::Run(Argv(c.overrides), {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.out << r.err;
    std::string all = r.out + r.err;
    // Both streams are counted together, so one newline in total means the failure printed a
    // single line and nothing else, whichever stream it used.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << c.what << ": " << all;
    EXPECT_NE(all.find(c.line), std::string::npos) << c.what << ": " << all;
    EXPECT_EQ(all.find(kDbPassword), std::string::npos) << c.what;
    EXPECT_EQ(all.find("mongodb://"), std::string::npos) << c.what;
    EXPECT_EQ(Snapshot()["System_User"].size(), c.seeded ? 1u : 0u) << c.what;
  }
  ::close(taken);
}

// The dial waits its 30-second time limit; no port may open meanwhile.
TEST_F(AdminStartTest, DatabaseUnreachableEndsBeforeAnyPortOpens) {
  // The port is a free one with no docstore behind it, so the program has valid settings but
  // nothing to connect to.
  tv::testkit::Process p(Argv({{"MONGO_PORT", std::to_string(tv::testkit::FreeLoopbackPort())}}), tmp.path());
  int status = -1;
  // The status route is asked again about every 200 ms for as long as the program lives, so a
  // listener opened before the database was reached would be noticed.
  while ((status = p.Wait(std::chrono::seconds(0))) == -1) {
    ASSERT_NE(tv::testkit::Curl("GET", Base() + "/api/v1/status", {"--max-time", "1"}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(p.Out(), "");
  const std::string err = p.Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("数据库连接失败: "), std::string::npos) << err;  // the logger's line
  EXPECT_EQ(err.find(kDbPassword), std::string::npos);
  EXPECT_EQ(err.find("mongodb://"), std::string::npos);
}

// Returns one account source as JSON text for `StoreSources`. The attribute map is itself a string
// holding JSON, not a nested object. The default URL names port 1 on the loopback address, which
// the cases use as a directory that cannot be reached.
std::string Source(bool enable, const std::string& cron, const std::string& url = "ldap://127.0.0.1:1") {
  return nlohmann::json{{"ldapUrl", url},
                        {"ldapUserName", tv::testkit::SlapdProcess::kRootDn},
                        {"ldapPassword", "root-secret"},
                        {"ldapBaseDn", std::string("ou=people,") + tv::testkit::SlapdProcess::kBaseDn},
                        {"ldapFilter", "(objectClass=inetOrgPerson)"},
                        {"ldapAttributeMap", R"({"username":"uid","realName":"cn"})"},
                        {"cron", cron},
                        {"enable", enable}}
      .dump();
}

// The schedule is read before the console collections are seeded; one that
// does not parse ends the program there with the logger's line.
TEST_F(AdminStartTest, StoredSyncScheduleAtStart) {
  struct Case {
    const char* what;
    std::vector<std::string> sources;
    bool serves;
  } cases[] = {
      // the refused ones first: nothing is seeded before the first start that serves
      {"five fields where seconds are required", {Source(true, "*/5 * * * *")}, false},
      {"not a schedule", {Source(true, "every day")}, false},
      {"disabled: the schedule is not read", {Source(false, "every day")}, true},
      {"only the first source counts", {Source(false, "@every 1h"), Source(true, "every day")}, true},
      {"six fields, an unreachable directory: nothing runs at once", {Source(true, "0 0 3 * * *")}, true},
      {"a descriptor", {Source(true, "@every 1h")}, true},
  };
  // `regex_match` must cover the whole output and `.` does not match a newline, so this accepts
  // exactly one line: a timestamp, the message and a reason of at least one character.
  const std::regex failure_line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 账号源同步 job 无法启动 \S.*\n)");
  for (const auto& c : cases) {
    StoreSources(c.sources);
    tv::testkit::Process p(Argv(), tmp.path());
    if (c.serves) {
      EXPECT_TRUE(WaitServing(p)) << c.what << ": " << p.Out() << p.Err();
      p.Stop();
      // Silence also shows that no import was tried at start: with the schedule `0 0 3 * * *` the
      // first run is due at 03:00:00, so the unreachable directory is not contacted before then.
      EXPECT_EQ(p.Err(), "") << c.what;
      continue;
    }
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1) << c.what;
    EXPECT_EQ(p.Out(), "") << c.what;
    EXPECT_TRUE(std::regex_match(p.Err(), failure_line)) << c.what << ": " << p.Err();
    EXPECT_EQ(Snapshot()["System_User"].size(), 0u) << c.what << ": ended before the console collections";
  }
}

// A stored, enabled source imports from the directory on its schedule.
TEST_F(AdminStartTest, StoredSyncRunsOnSchedule) {
  std::string why;
  auto slapd = tv::testkit::SlapdProcess::Start(&why);
  if (!slapd) GTEST_SKIP() << why;
  ASSERT_TRUE(slapd->Add("dn: cn=Dora D,ou=people," + std::string(tv::testkit::SlapdProcess::kBaseDn) +
                             "\nobjectClass: inetOrgPerson\ncn: Dora D\nsn: d\nuid: Dora\nuserPassword: dora-pw\n\n",
                         &why))
      << why;
  // Six stars fire every second, so the import comes soon after the start and the poll below need
  // not wait long.
  StoreSources({Source(true, "* * * * * *", slapd->LdapUrl())});
  tv::testkit::Process p(Argv(), tmp.path());
  ASSERT_TRUE(WaitServing(p)) << p.Out() << p.Err();
  auto imported = [] {
    mongo::Copy copy;
    // The attribute map takes `username` from `uid` and `realName` from `cn`. The entry's `uid` is
    // `Dora` while the filter asks for `dora`, so the test also expects the name to be stored in
    // lower case.
    mongo::Doc filter(BCON_NEW("name", BCON_UTF8("dora"), "source", BCON_UTF8("ldap"), "realName", BCON_UTF8("Dora D")));
    return mongo::FindOne(copy, "Identity_Account", filter.get()).has_value();
  };
  bool done = false;
  // `done` is assigned inside the condition, so the loop ends without a further pause once the
  // account is there. Otherwise it gives up after 300 tries, about 30 seconds.
  for (int i = 0; i < 300 && !(done = imported()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done) << p.Out() << p.Err();
  p.Stop();
  EXPECT_EQ(p.Err().find("导入过程出现错误"), std::string::npos) << p.Err();
}

}  // namespace
