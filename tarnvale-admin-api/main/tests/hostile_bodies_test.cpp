// Hostile bodies against the started program (the release program's
// objects plus the captcha log it signs in with) over a real docstore:
// decoder bombs are refused with 10000 while the process stays the same,
// answering, within its memory; the operation log keeps no secret of any
// body format or query.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>

#include "lib/mongo/session.h"
#include "lib/testkit/docstore_process.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/main/tests/started_program.h"

namespace {

using tadmin::tests::kAdminPassword;
using tadmin::tests::kDbPassword;
using tadmin::tests::kDbUser;

// Sends oversized, deeply nested and secret-bearing bodies to the running program and checks its
// replies, its process and its stored log. The fixture starts a docstore and the program, connects
// the test process to the same database and signs in once; `Send` then carries the token on each
// further request. The first test builds its bodies by repeating short pieces, posts them one by
// one and calls `StillServing` after each, with `PeakKb` read before and after the series. The
// second sends marked secrets in many formats and then searches the operation log for them.
std::string Times(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class HostileBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
    if (!p) GTEST_SKIP() << p.error();
    store = std::move(*p);
    port = tv::testkit::FreeLoopbackPort();
    log = tmp / "captchas.log";
    std::vector<std::string> extra = {"ADMIN_TEST_CAPTCHA_LOG=" + log.string()};
#ifdef TV_SANITIZE
    // Freed memory waits in AddressSanitizer's quarantine (256 MiB by
    // default) before reuse; a small one keeps the peak a reading of what
    // the program holds.
    extra.push_back("ASAN_OPTIONS=quarantine_size_mb=8:thread_local_quarantine_size_kb=256");
#endif
    program = std::make_unique<tv::testkit::Process>(tadmin::tests::ProgramArgv(tmp.path(), port, store->Port(), extra),
                                                     tmp.path());
    ASSERT_TRUE(tadmin::tests::WaitUntilUp(*program, Base()))
        << "the program did not start: " << program->Out() << program->Err();
    // The program has its own connection; this one lets the test read the operation log straight
    // from the database.
    auto r = tv::mongo::Connect({store->UrlWithLogin(kDbUser, kDbPassword, "tarnvale"), "tarnvale", 10, 50});
    ASSERT_TRUE(r) << r.error();
    // Signing in comes after the program is up, and the tests need the token: `Send` attaches it
    // unless told otherwise.
    token = SignIn();
    ASSERT_FALSE(token.empty());
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::string SignIn() {
    const std::string id = "1700000000001";
    tv::testkit::Curl("GET", Base() + "/api/v1/sys/randomImage/" + id);
    std::string digits;
    std::istringstream lines(tv::testkit::ReadFile(log));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(id + " ")) digits = line.substr(id.size() + 1);
    const nlohmann::json body = {
        {"username", "admin"}, {"password", kAdminPassword}, {"captcha", digits}, {"checkKey", std::stoll(id)}};
    // Sent with `signed_in` false, because the token member is still empty at this point.
    auto r = nlohmann::json::parse(Send("POST", "/api/v1/sys/login", "application/json", body.dump(), false).body,
                                   nullptr, false);
    EXPECT_EQ(r.value("code", 0), 200) << r.dump();
    // An unexpected reply gives an empty string, which `SetUp` turns into a failure before the
    // test body runs.
    return r.is_object() && r["result"].is_object() ? r["result"].value("token", "") : "";
  }

  // The body goes through a file: some are larger than an argument may be.
  tv::testkit::CurlResult Send(const std::string& method, const std::string& path, const std::string& type,
                               const std::string& body, bool signed_in = true) {
    // Each call overwrites the same file, so requests have to be sent one after another, as the
    // tests do.
    const auto file = tmp / "body";
    tv::testkit::WriteFile(file, body);
    // `--data-binary` sends the file byte for byte, which the msgpack bytes and the line ends of
    // the multipart body need. With an empty `type` no header is given and curl falls back to its
    // own form type.
    std::vector<std::string> args = {"--max-time", "30", "--data-binary", "@" + file.string()};
    if (!type.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type});
    if (signed_in) args.insert(args.end(), {"-H", "X-Access-Token: tarnvale-admin-api " + token});
    return tv::testkit::Curl(method, Base() + path, args);
  }

  // The program's peak resident size, from the kernel.
  long PeakKb() const {
    // `VmHWM` is a high-water mark in kB and does not drop when memory is freed, so a spike during
    // one request is still visible after it. `stol` skips the blanks before the number and stops
    // at the unit; -1 means the line was not found.
    std::ifstream in("/proc/" + std::to_string(program->pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
  }

  // Checks that the process has not exited, that its pid still exists (signal 0 delivers nothing)
  // and that it answers. The pid is that of the process the fixture started, so a restarted
  // program could not stand in for it.
  void StillServing(const std::string& after) {
    ASSERT_EQ(program->Wait(std::chrono::seconds(0)), -1) << "after " << after << ": " << program->Err();
    ASSERT_EQ(::kill(program->pid(), 0), 0) << "after " << after;
    EXPECT_EQ(tv::testkit::Curl("GET", Base() + "/api/v1/status", {"--max-time", "5"}).status, 200) << after;
  }

  tv::testkit::TempDir tmp;
  std::unique_ptr<tv::testkit::DocstoreProcess> store;
  std::unique_ptr<tv::testkit::Process> program;
  std::filesystem::path log;
  int port = 0;
  std::string token;
};

// 22 doublings of a YAML alias: 480 bytes that meant 4 million leaves.
std::string YamlBomb() {
  // Each line refers twice to the one before: `a0` has 2 leaves, `a1` 4, `a2` 8, and `a22` stands
  // for 2 to the power 23, while the text grows by about 20 bytes a line.
  std::string out = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 22; ++i)
    out += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ",*a" +
           std::to_string(i - 1) + "]\n";
  return out;
}

TEST_F(HostileBodiesTest, DecoderBombsAreRefusedAndTheProcessStays) {
  // Far past the limit of 200 levels that the expected message names. In msgpack `\x91` opens an
  // array of one element, so the first body is 150000 such bytes and a closing nil; `\x81\xa1m`
  // opens a map with the single key `m`, at three bytes a level.
  const size_t kDeep = 150000;
  const std::string deep = "nesting deeper than 200 levels";
  struct Case {
    std::string what, path, type, body, reason;
  };
  std::vector<Case> cases = {
      {"msgpack arrays", "/api/v1/sys/login", "application/msgpack", Times("\x91", kDeep) + "\xc0", deep},
      {"msgpack maps", "/api/v1/sys/login", "application/msgpack", Times("\x81\xa1m", kDeep) + "\xc0", deep},
      {"yaml aliases", "/api/v1/sys/login", "application/x-yaml", YamlBomb(), "aliases expand past 1048576 bytes"},
      {"yaml flow", "/api/v1/sys/login", "application/x-yaml", "a: " + Times("[", kDeep) + Times("]", kDeep), deep},
      {"toml table header", "/api/v1/sys/login", "application/toml", "[a" + Times(".m", kDeep) + "]\n", deep},
      {"xml", "/api/v1/sys/login", "application/xml", "<r>" + Times("<m>", kDeep / 2) + Times("</m>", kDeep / 2) + "</r>",
       deep},
      {"json", "/api/v1/sys/login", "application/json", Times("[", kDeep) + Times("]", kDeep), deep},
  };
  // These fields get the nesting one level down, as in `{"acl":[[[...]]]}`, so the limit must also
  // hold for a value inside an otherwise ordinary policy.
  for (const char* field : {"acl", "clientDNS", "routeInclude", "routeExclude", "expireTime", "letsEncrypt",
                            "securityPolicy", "accountIds"})
    cases.push_back({std::string("policy ") + field, "/api/v1/vpn/policy", "application/json",
                     std::string(R"({")") + field + R"(":)" + Times("[", kDeep) + Times("]", kDeep) + "}", deep});
  // Keeps the alias body small, so that its refusal has to come from what it expands to and not
  // from its size.
  ASSERT_LT(YamlBomb().size(), 600u);
  // Taken after start-up and sign-in, so their memory is not counted. The limit at the end, 64 *
  // 1024 kB or 64 MiB, covers the whole series of bodies, since the mark keeps the highest value
  // reached.
  const long before = PeakKb();
  ASSERT_GT(before, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send("POST", c.path, c.type, c.body);
    // curl must have received a reply: a connection dropped by a dying program would show here
    // before the body is parsed.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["code"], 10000) << r.body;
    EXPECT_NE(j.value("message", "").find(c.reason), std::string::npos) << j.value("message", "");
    StillServing(c.what);
  }
  // What the bombs would have cost is gigabytes; a read past a limit costs
  // no more than a request body or two.
  EXPECT_LT(PeakKb() - before, 64 * 1024) << "peak before " << before << " kB";
}

// Every secret starts with `Sekrit`, so one search finds a leak from any format, and the ending
// tells which body it came from. The msgpack literal is split after `\xaf` because the `c` that
// follows is a hexadecimal digit and would be read as part of the escape.
TEST_F(HostileBodiesTest, OperateLogKeepsNoSecret) {
  // A password reset for a user that does not exist, so nothing changes but the log.
  const std::string msgpack =
      "\x84\xa8username\xa6nobody\xaboldpassword\xa9Sekrit-m1\xa8password\xa9Sekrit-m2"
      "\xaf" "confirmpassword\xa9Sekrit-m3";
  // The parts are separated by `--XY`, which must agree with the boundary in the content type of
  // the multipart case below.
  const std::string multipart =
      "--XY\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nnobody\r\n"
      "--XY\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nSekrit-p1\r\n"
      "--XY\r\nContent-Disposition: form-data; name=\"confirmpassword\"\r\n\r\nSekrit-p2\r\n--XY--\r\n";
  struct Case {
    const char* what;
    std::string method, path, type, body;
  } cases[] = {
      {"json", "PUT", "/api/v1/sys/user/changePassword", "application/json",
       R"({"username":"nobody","password":"Sekrit-j1","confirmpassword":"Sekrit-j2"})"},
      {"form", "PUT", "/api/v1/sys/user/changePassword", "application/x-www-form-urlencoded",
       "username=nobody&password=Sekrit-f1&confirmpassword=Sekrit-f2"},
      {"query", "PUT", "/api/v1/sys/user/changePassword?username=nobody&password=Sekrit-q1&confirmpassword=Sekrit-q2",
       "", ""},
      {"yaml", "PUT", "/api/v1/sys/user/changePassword", "application/x-yaml",
       "username: nobody\npassword: Sekrit-y1\nconfirmpassword: Sekrit-y2\n"},
      {"xml", "PUT", "/api/v1/sys/user/changePassword", "application/xml",
       "<r><username>nobody</username><password>Sekrit-x1</password><confirmpassword>Sekrit-x2</confirmpassword></r>"},
      {"toml", "PUT", "/api/v1/sys/user/changePassword", "application/toml",
       "username = 'nobody'\npassword = 'Sekrit-t1'\nconfirmpassword = 'Sekrit-t2'\n"},
      {"msgpack", "PUT", "/api/v1/sys/user/changePassword", "application/msgpack", msgpack},
      {"multipart", "PUT", "/api/v1/sys/user/changePassword", "multipart/form-data; boundary=XY", multipart},
      {"account form", "PUT", "/api/v1/identity/account/changePassword", "application/x-www-form-urlencoded",
       "id=65e200000000000000000001&password=Sekrit-a1"},
      {"sms code", "POST", "/api/v1/sys/client/proxy", "application/json", R"({"code":"Sekrit-c1"})"},
      {"sms code in the query", "DELETE", "/api/v1/sys/client/proxy?code=Sekrit-c2", "", ""},
  };
  for (const auto& c : cases) {
    // Only the delivery is checked, not the answer's code: what counts here is what each call
    // leaves in the log.
    auto r = Send(c.method, c.path, c.type, c.body);
    ASSERT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
  }
  std::vector<tv::mongo::Doc> docs;
  // Log entries may show up after the response has been sent, so the collection is read again
  // until there is one for each case, for about five seconds at most (100 times 50 ms).
  for (int i = 0; i < 100; ++i) {
    auto found = tv::mongo::FindAll("System_OperateLog", tv::mongo::Doc().get());
    ASSERT_TRUE(found) << found.error().text;
    docs = std::move(*found);
    if (docs.size() >= std::size(cases)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(docs.size(), std::size(cases)) << "every call is logged";
  int masked = 0;
  for (const auto& d : docs) {
    // The whole document is turned into text, so a secret is found in whichever field it sits. The
    // returned buffer belongs to the caller and is released once copied.
    char* text = bson_as_relaxed_extended_json(d.get(), nullptr);
    const std::string json = text;
    bson_free(text);
    EXPECT_EQ(json.find("Sekrit"), std::string::npos) << json;
    if (json.find("******") != std::string::npos) ++masked;
  }
  // Finding no secret would also be true of a log that dropped the parameters. One masked document
  // per case shows that the fields were recorded and their values replaced; a document counts once
  // however many masks it holds.
  EXPECT_EQ(masked, static_cast<int>(std::size(cases)));
}

}  // namespace
