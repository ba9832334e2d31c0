// SCRAM logins through the real drivers: libmongoc with credentials in the
// URL, and Debian's pymongo.
#include "docstore/server/tests/mongo_test_client.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreOptions;
using tv::testkit::DocstoreProcess;

// '@', ':' and '/' must survive percent-encoding in the URL.
constexpr const char* kUser = "tarnvale";
// The mix matters elsewhere: the log check looks for "p@ss", and the Python script makes its wrong
// URL by replacing "p%40ss", the encoded form of the same letters. The '%1' at the end is not a
// valid escape on its own, so it only arrives intact if '%' itself is encoded.
constexpr const char* kPassword = "p@ss:w/rd%1";

// The tests of this fixture share one server started with kUser and kPassword, so what one test
// inserts is still there for the next.
class AuthenticationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = DocstoreProcess::Start(DocstoreOptions{kUser, kPassword, ""});
    ASSERT_TRUE(started) << started.error();
    // Ownership moves into the raw static pointer, because the process must outlive this function;
    // TearDownTestSuite deletes it. After a failed start the pointer stays null, and deleting null
    // does nothing.
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DocstoreProcess* server_;
};
DocstoreProcess* AuthenticationTest::server_ = nullptr;

// Covers the negotiated mechanism and both named ones, with wrong passwords too. One wrong
// password differs from the right one only in its last character, so a comparison that stopped
// early would show.
TEST_F(AuthenticationTest, LoginsByMechanismAndPassword) {
  struct Case {
    const char* mechanism_query;
    const char* password;
    bool accepted;
  } cases[] = {
      {"", kPassword, true},  // negotiated through saslSupportedMechs
      {"authMechanism=SCRAM-SHA-256", kPassword, true},
      {"authMechanism=SCRAM-SHA-1", kPassword, true},
      {"authMechanism=SCRAM-SHA-256", "p@ss:w/rd%2", false},
      {"authMechanism=SCRAM-SHA-1", "wrong", false},
      {"authSource=admin", kPassword, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mechanism_query) + " / " + c.password);
    // Credentials and mechanism are part of the URL, so a case needs a client of its own; a reused
    // one could already be logged in.
    TestClient client(server_->UrlWithLogin(kUser, c.password, "tarnvale", c.mechanism_query));
    auto ping = client.Command("tarnvale", R"({"ping": 1})");
    auto insert = client.InsertOne("tarnvale", "Identity_Account", R"({"name": "a"})");
    // Ping is allowed without a login, as the next test shows, yet it must fail here with a wrong
    // password: the driver authenticates a connection before it sends the command.
    EXPECT_EQ(ping.ok, c.accepted) << ping.message;
    EXPECT_EQ(insert.ok, c.accepted) << insert.message;
    if (!c.accepted) EXPECT_NE(ping.message.find("Authentication failed"), std::string::npos) << ping.message;
  }
  // Runs after all the cases, so it covers accepted and refused logins alike. "p@ss" is the common
  // start of the right password and of the near miss.
  EXPECT_EQ(server_->Output().find("p@ss"), std::string::npos) << "the password must never be logged";
}

// The client gives no credentials. Commands that a driver needs before or without a login must
// work, while those that read, write or list data must answer code 13, Unauthorized.
TEST_F(AuthenticationTest, UnauthenticatedCommandsAreRefusedExceptTheHandshake) {
  TestClient anonymous(server_->Url());
  struct Case {
    const char* command;
    bool allowed;
  } cases[] = {
      {R"({"ping": 1})", true},
      {R"({"buildInfo": 1})", true},
      {R"({"hello": 1})", true},
      {R"({"find": "Identity_Account", "filter": {}})", false},
      {R"({"insert": "Identity_Account", "documents": [{"x": 1}]})", false},
      {R"({"listDatabases": 1})", false},
      {R"({"dropDatabase": 1})", false},
  };
  for (const auto& c : cases) {
    auto r = anonymous.Command("admin", c.command);
    EXPECT_EQ(r.ok, c.allowed) << c.command << ": " << r.message;
    if (!c.allowed) EXPECT_EQ(r.code, 13u) << c.command;
  }
  auto find = anonymous.Command("tarnvale", R"({"find": "Identity_Account"})");
  EXPECT_EQ(find.message, "command find requires authentication");
}

// Two server processes run one after the other on the same directory. The inner scope destroys the
// first client and server before the second server opens the data.
TEST(AuthenticationRestart, StartingWithANewPasswordReplacesTheOldOne) {
  // The process id keeps test runs that go on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("tv-docstore-auth-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    auto first = DocstoreProcess::Start(DocstoreOptions{"admin", "first", dir.string()});
    ASSERT_TRUE(first) << first.error();
    TestClient client((*first)->UrlWithLogin("admin", "first", "admin"));
    ASSERT_TRUE(client.InsertOne("tarnvale", "VPN_Setting", R"({"kept": true})").ok);
  }
  auto second = DocstoreProcess::Start(DocstoreOptions{"admin", "second", dir.string()});
  ASSERT_TRUE(second) << second.error();
  TestClient old_password((*second)->UrlWithLogin("admin", "first", "admin"));
  TestClient new_password((*second)->UrlWithLogin("admin", "second", "admin"));
  EXPECT_FALSE(old_password.Command("admin", R"({"ping": 1})").ok);
  // This proves two things at once: the new password is accepted, and the document written under
  // the old one is still there, so the login was replaced without starting from an empty store.
  EXPECT_EQ(new_password.Count("tarnvale", "VPN_Setting", R"({"kept": true})"), 1);
  // The server object goes first, so that its directory is not removed from under it.
  second->reset();
  std::filesystem::remove_all(dir);
}

TEST(Pymongo, ConnectsAuthenticatesAndRoundTrips) {
  // The interpreter is looked for before the shell tries the import; a machine without either
  // skips the test instead of failing it.
  if (access("/usr/bin/python3", X_OK) != 0 || system("/usr/bin/python3 -c 'import pymongo' 2>/dev/null") != 0) {
    GTEST_SKIP() << "Debian's python3-pymongo is not installed";
  }
  auto server = DocstoreProcess::Start(DocstoreOptions{kUser, kPassword, ""});
  ASSERT_TRUE(server) << server.error();
  // A failed assert, or SystemExit with a text, ends Python with status 1 and the reason on
  // stderr, so the script needs no reporting of its own. The find leaves out _id, which is
  // generated, so that the result can be compared whole.
  const char* script = R"(
import sys, pymongo
from pymongo.errors import OperationFailure
url = sys.argv[1]
client = pymongo.MongoClient(url, serverSelectionTimeoutMS=10000)
db = client.tarnvale
accounts = db.Identity_Account
accounts.create_index([("name", 1)], name="Index_Name", unique=True)
accounts.insert_many([{"name": "alice", "status": 1}, {"name": "bob", "status": 1}])
res = accounts.update_one({"name": "bob"}, {"$set": {"status": 2}})
assert res.matched_count == 1 and res.modified_count == 1, res.raw_result
found = list(accounts.find({"status": {"$in": [2]}}, {"_id": 0}))
assert found == [{"name": "bob", "status": 2}], found
try:
    accounts.insert_one({"name": "alice"})
    raise SystemExit("duplicate accepted")
except pymongo.errors.DuplicateKeyError as e:
    assert e.code == 11000
wrong = pymongo.MongoClient(url.replace("p%40ss", "nope"), serverSelectionTimeoutMS=10000)
try:
    wrong.tarnvale.Identity_Account.find_one({})
    raise SystemExit("wrong password accepted")
except OperationFailure as e:
    assert e.code == 18, e.details
print("round trip ok")
)";
  std::string dir = (*server)->DbPath() + "/..";
  std::string path = dir + "/roundtrip.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path) << script;
  std::string url = (*server)->UrlWithLogin(kUser, kPassword, "tarnvale");
  // The single quotes keep the shell from acting on characters such as '?' and '&' in the URL.
  // Stderr joins stdout so that a traceback reaches the failure message.
  std::string command = "/usr/bin/python3 " + path + " '" + url + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Exit status 0 alone would not show that the script got to its last line.
  EXPECT_NE(output.find("round trip ok"), std::string::npos) << output;
}

}  // namespace
}  // namespace docstore::testing
