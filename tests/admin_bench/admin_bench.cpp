// admin-bench: the admin program as deployed, under the loads that once hurt
// it. Each run starts a docstore and the program (the release binary of this
// build, or --admin PATH) on loopback.
//
//   admin-bench lists [--accounts N] [--rounds R]
//     N accounts (half of them in one of 100 groups): the whole account list
//     (pageSize=0) against reading the accounts (with the list's filter, order
//     and projection), the links and the groups straight from the store in
//     the same run; prints both and the ratio, and what one $in of every
//     account's id takes the store.
//   admin-bench burst [--accounts N] [--lists L] [--after S]
//     L whole account lists at once; the program's resident memory before,
//     at its peak and S seconds after the last answer.
//   admin-bench flood [--seconds S] [--after A] [--work hold|close]
//     The relay server's double sends ReqWorkConn as fast as it can for S
//     seconds to the program's relay tunnel and then stops; its work
//     connections are held unanswered (hold) or closed at once (close).
//     Prints the program's resident memory and CPU share during the flood,
//     and the lines it printed during it and in the A seconds after.
//   admin-bench busy [--accounts N] [--lists L] [--gone G]
//     L whole account lists at once; while they run, the status route and a
//     signed-in one-row list are probed every 200 ms (each given up to 300 s)
//     and the slowest answers printed. Then G whole lists whose clients give
//     up after 1 s, and how long a one-row list takes right after them.
//   admin-bench directory [--seconds S] [--users U]
//     The LDAP source: the trial and the import against a port that accepts
//     and never answers (each given up to 120 s); a synchronisation every 5 s
//     against a slapd stopped with SIGSTOP for S seconds (60), while the
//     status route and a one-row list are probed every second; an import of
//     U users (20000), bound as an ordinary account, from a slapd whose size
//     limit is 500 (paged searches past it, as Active Directory's, and
//     slapd's own default that caps them too).
//   admin-bench files [--idle N]
//     The program started under "ulimit -Sn 1024" (a service manager's usual
//     soft limit), then under "ulimit -n 1024": N idle connections (1100)
//     from 11 loopback addresses are held while the status route is probed
//     15 times (2 s each); prints how many probes were answered.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/jwt/hmac_token.h"
#include "lib/testkit/docstore_process.h"
#include "lib/testkit/io_thread.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tests/relay_double/relay_double.h"
#include "tests/relay_service_double/relay_service_double.h"

namespace {

namespace asio = boost::asio;
namespace rd = tests::relay_double;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDbUser = "tarnvale";
// Given both to the docstore at its start and to the program through its environment, so the two
// logins agree.
constexpr const char* kDbPassword = "bench-db-secret";
constexpr const char* kDatabase = "bench";
// Signs the tokens made by Token() and is also handed to the program as its key; the signed-in
// requests depend on both being the same.
constexpr const char* kJwtKey = "bench-jwt-key";
constexpr const char* kAdminId = "5db002504da8ad2e24d0052d";  // the built-in administrator

// Options of all the modes in one place, each mode reading only those it needs. The defaults for
// `lists` and `seconds` suit burst and flood; main puts in others for busy and directory.
struct Args {
  std::string mode;
  std::string admin = std::string(TV_BINARY_DIR) + "/bin/tarnvale-admin-api";
  int accounts = 4000;
  int rounds = 5;
  int lists = 500;
  int after = 30;
  int seconds = 47;
  std::string work = "hold";
  int gone = 100;
  int users = 20000;
  int idle = 1100;
  // Record that the user gave the option, so main replaces the default only when it was left out,
  // even if the user typed the default's own value.
  bool seconds_set = false, lists_set = false;
  std::string ulimit;  // a shell's ulimit command the program starts under
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory in kB. The text after "VmRSS:" has leading blanks and a unit, and stol skips the
// former and stops at the latter: "VmRSS:   51200 kB" gives 51200. A process that has ended gives
// -1.
long RssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// User and system time of the process, in seconds.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The second field is the program's name in parentheses and may itself hold blanks or a ")", so
  // counting fields is only reliable after the last one.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The first field after the name is number 3, so the loop starts there; 14 and 15 are user and
  // system time in clock ticks. At 100 ticks a second, 200 + 50 ticks make 2.5 s.
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Counts line ends, so a last line still being written is left out until its newline arrives.
std::size_t Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// The program on a free loopback port over the docstore.
class Program {
 public:
  Program(const Args& a, const tv::testkit::DocstoreProcess& store, const std::string& relay_service = "")
      : port_(tv::testkit::FreeLoopbackPort()) {
    // `env -i` empties the environment, so nothing set in the caller's shell reaches the program,
    // and -C makes the temporary directory its working directory. Everything it is told stands in
    // this list.
    std::vector<std::string> argv = {"env", "-i", "-C", tmp_.path().string(), "PATH=/usr/bin:/bin",
                                     "MONGOC_DISABLE_SHM=1", "ADMIN_SERVER_HOST=127.0.0.1",
                                     "ADMIN_SERVER_PORT=" + std::to_string(port_),
                                     std::string("ADMIN_JWT_SECRET_KEY=") + kJwtKey,
                                     "ADMIN_ACCOUNT_PASSWORD_SALT=abcdEFGH12345678",
                                     "VPN_ACCOUNT_PASSWORD_SALT=0123456789abcdef0123456789abcdef",
                                     "VPN_API_SECRET=0123456789abcdef", "ADMIN_INITIAL_PASSWORD=Initial-Pa55",
                                     "MONGO_HOST=127.0.0.1", "MONGO_PORT=" + std::to_string(store.Port()),
                                     std::string("MONGO_USERNAME=") + kDbUser,
                                     std::string("MONGO_PASSWORD=") + kDbPassword,
                                     std::string("MONGO_DATABASE=") + kDatabase,
                                     "UPLOAD_FILE_PATH=" + (tmp_.path() / "static").string()};
    if (!relay_service.empty()) argv.push_back("ADMIN_RELAY_SERVICE_URL=" + relay_service);
    argv.push_back(a.admin);
    // The second "sh" becomes $0, so "$@" starts at "env". `exec` replaces the shell, and env in
    // turn replaces itself with the program, so Pid() is still the program's own process and the
    // memory and CPU readings are about it.
    if (!a.ulimit.empty()) argv.insert(argv.begin(), {"sh", "-c", a.ulimit + " && exec \"$@\"", "sh"});
    process_ = std::make_unique<tv::testkit::Process>(argv, tmp_.path());
  }
  // Tries up to 600 times with 50 ms between tries, about 30 s of pauses plus the time of the
  // requests themselves. It gives up early once the process has ended, so a program that fails at
  // start is reported at once.
  bool WaitUp() {
    for (int i = 0; i < 600; ++i) {
      if (tv::testkit::Curl("GET", Base() + "/api/v1/status", {"--max-time", "2"}).status == 200) return true;
      if (process_->Wait(0s) != -1) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Pid() const { return process_->pid(); }
  tv::testkit::Process& Proc() { return *process_; }
  // A console token of the built-in administrator.
  static std::string Token() {
    // The token is valid for one hour from now. Auth() makes a new one for each request, while the
    // lists and burst runs make one at their start and use it throughout.
    const int64_t now = std::time(nullptr);
    nlohmann::json claims = {{"exp", now + 3600}, {"id", kAdminId}, {"orig_iat", now}, {"roleIds", ""}};
    return tv::jwt::SignHS256(claims.dump(), kJwtKey);
  }
  std::string ListUrl() const { return Base() + "/api/v1/identity/account?pageSize=0"; }

 private:
  // Declared first so that the directory exists before the argument list names it, and is removed
  // only after `process_` has been destroyed.
  tv::testkit::TempDir tmp_;
  int port_;
  std::unique_ptr<tv::testkit::Process> process_;
};

// Builds a 24-digit hexadecimal id from a kind and a number: Oid(2, 255) is "02aa" followed by
// eighteen zeros and "ff". Seed uses kind 1 for groups and 2 for accounts, so links can be written
// and looked up without reading any id back.
std::string Oid(int kind, int i) { return fmt::format("{:02x}aa{:020x}", kind, i); }

// A direct client of the docstore, past the program, for seeding and for the comparison reads. It
// owns the connection, and a libmongoc client may be used by only one thread at a time, so each
// run opens its own.
struct Store {
  mongoc_client_t* client = nullptr;
  explicit Store(const std::string& url) {
    mongoc_init();
    client = mongoc_client_new(url.c_str());
  }
  ~Store() {
    if (client) mongoc_client_destroy(client);
  }
  // The caller owns the returned handle and must destroy it before the client goes.
  mongoc_collection_t* Coll(const char* name) const { return mongoc_client_get_collection(client, kDatabase, name); }

  // Each document (extended JSON) in turn, through one bulk write.
  bool InsertAll(const char* coll, const std::vector<std::string>& docs) {
    mongoc_collection_t* c = Coll(coll);
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c, nullptr);
    bson_error_t err;
    bool ok = true;
    for (const std::string& json : docs) {
      bson_t* d = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), ssize_t(json.size()), &err);
      // One bad document ends the loop before anything is executed, so in that case no part of the
      // batch reaches the store.
      if (!d) {
        std::fprintf(stderr, "bad seed %s: %s\n", json.c_str(), err.message);
        ok = false;
        break;
      }
      // The bulk operation keeps its own copy, so the document can be freed straight away.
      mongoc_bulk_operation_insert(bulk, d);
      bson_destroy(d);
    }
    // libmongoc refuses to execute a bulk without operations, so an empty `docs` returns false.
    if (ok && !mongoc_bulk_operation_execute(bulk, nullptr, &err)) {
      std::fprintf(stderr, "insert into %s: %s\n", coll, err.message);
      ok = false;
    }
    mongoc_bulk_operation_destroy(bulk);
    mongoc_collection_destroy(c);
    return ok;
  }
  // The links of the given accounts, by one $in; the count.
  long LinksOf(int accounts) {
    mongoc_collection_t* c = Coll("Identity_AccountGroup");
    bson_t filter = BSON_INITIALIZER, in, arr;
    bson_append_document_begin(&filter, "accountId", -1, &in);
    bson_append_array_begin(&in, "$in", -1, &arr);
    for (int i = 0; i < accounts; ++i) {
      const std::string id = Oid(2, i);
      // BSON arrays are documents whose keys are the positions "0", "1", "2" and so on, hence the
      // number turned into text.
      bson_append_utf8(&arr, std::to_string(i).c_str(), -1, id.c_str(), -1);
    }
    // The array and then the inner document must be closed, innermost first, before `filter` is a
    // complete document that can be sent.
    bson_append_array_end(&in, &arr);
    bson_append_document_end(&filter, &in);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
    const bson_t* doc;
    long n = 0;
    while (mongoc_cursor_next(cur, &doc)) ++n;
    mongoc_cursor_destroy(cur);
    bson_destroy(&filter);
    mongoc_collection_destroy(c);
    return n;
  }
  // The accounts as the list asks for them: its (empty) text filters, newest
  // first, without the password; the count.
  long ReadAccounts() {
    bson_t* filter = BCON_NEW("name", "{", "$regex", BCON_UTF8(""), "$options", BCON_UTF8("i"), "}",
                              "realName", "{", "$regex", BCON_UTF8(""), "$options", BCON_UTF8("i"), "}",
                              "email", "{", "$regex", BCON_UTF8(""), "$options", BCON_UTF8("i"), "}",
                              "phone", "{", "$regex", BCON_UTF8(""), "$options", BCON_UTF8("i"), "}");
    bson_t* opts = BCON_NEW("sort", "{", "createTime", BCON_INT32(-1), "}", "projection", "{", "password",
                            BCON_INT32(0), "}");
    // Read only borrows the filter and the options, so both are freed here afterwards.
    const long n = Read("Identity_Account", filter, opts);
    bson_destroy(filter);
    bson_destroy(opts);
    return n;
  }
  // Removes every document of `coll`.
  void Clear(const char* coll) {
    mongoc_collection_t* c = Coll(coll);
    bson_t all = BSON_INITIALIZER;
    mongoc_collection_delete_many(c, &all, nullptr, nullptr, nullptr);
    mongoc_collection_destroy(c);
  }
  // Every document of `coll`; the count.
  long ReadAll(const char* coll) {
    bson_t filter = BSON_INITIALIZER;
    return Read(coll, &filter, nullptr);
  }
  // Walks the cursor to its end instead of asking the store for a count, so a timed call includes
  // sending every matching document over the connection. `opts` may be null.
  long Read(const char* coll, const bson_t* filter, const bson_t* opts) {
    mongoc_collection_t* c = Coll(coll);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, opts, nullptr);
    const bson_t* doc;
    long n = 0;
    while (mongoc_cursor_next(cur, &doc)) ++n;
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c);
    return n;
  }
};

// `accounts` accounts, 100 groups, and a link to a group for every other account.
bool Seed(Store& s, int accounts) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::string> groups, list, links;
  for (int g = 0; g < 100; ++g)
    groups.push_back(fmt::format(
        R"({{"_id":{{"$oid":"{}"}},"name":"group-{}","desc":"bench group","createTime":{{"$date":{{"$numberLong":"{}"}}}},)"
        R"("updateTime":{{"$date":{{"$numberLong":"{}"}}}}}})",
        Oid(1, g), g, now_ms, now_ms));
  // Each account is one millisecond older than the one before it, so the newest-first order is
  // definite: user-0 comes first. The phone keeps its length through the remainder: account 12345
  // gets 13800002345.
  for (int i = 0; i < accounts; ++i) {
    list.push_back(fmt::format(
        R"({{"_id":{{"$oid":"{}"}},"name":"user-{}","realName":"User {}","phone":"1380000{:04d}","email":"u{}@example.com",)"
        R"("source":"local","password":"0123456789abcdef0123456789abcdef",)"
        R"("expireTime":{{"$date":{{"$numberLong":"-62135596800000"}}}},"status":1,)"
        R"("createTime":{{"$date":{{"$numberLong":"{}"}}}},"updateTime":{{"$date":{{"$numberLong":"{}"}}}}}})",
        Oid(2, i), i, i, i % 10000, i, now_ms - i, now_ms - i));
    // Only even numbers get a link, and the remainder picks the group: account 250 goes to group
    // 50. 4000 accounts give 2000 links.
    if (i % 2 == 0)
      links.push_back(fmt::format(
          R"({{"accountId":"{}","groupId":"{}","createTime":{{"$date":{{"$numberLong":"{}"}}}},)"
          R"("updateTime":{{"$date":{{"$numberLong":"{}"}}}}}})",
          Oid(2, i), Oid(1, i % 100), now_ms, now_ms));
  }
  return s.InsertAll("Identity_Group", groups) && s.InsertAll("Identity_Account", list) &&
         s.InsertAll("Identity_AccountGroup", links);
}

// Takes a copy, so the caller's order is kept. With an even number of values it gives the upper of
// the two middle ones: for 1, 2, 3, 4 that is 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Members are destroyed in reverse order, so the program ends before the docstore it is connected
// to.
struct Started {
  std::unique_ptr<tv::testkit::DocstoreProcess> store;
  std::unique_ptr<Program> program;
};

// Brings up the docstore, then the program, and inserts the accounts only once the program
// answers. On any failure the reason is printed and whatever was started is torn down with the
// local objects.
std::optional<Started> StartSeeded(const Args& a) {
  auto st = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
  if (!st) {
    std::fprintf(stderr, "docstore: %s\n", st.error().c_str());
    return std::nullopt;
  }
  Started s{std::move(*st), nullptr};
  s.program = std::make_unique<Program>(a, *s.store);
  if (!s.program->WaitUp()) {
    std::fprintf(stderr, "the admin program did not start: %s%s\n", s.program->Proc().Out().c_str(),
                 s.program->Proc().Err().c_str());
    return std::nullopt;
  }
  Store db(s.store->UrlWithLogin(kDbUser, kDbPassword, kDatabase));
  if (!Seed(db, a.accounts)) return std::nullopt;
  return s;
}

// Each round times the direct reads and then the program's list, so both medians come from the
// same stretch of time and a change in the machine's load touches both alike.
int Lists(const Args& a) {
  auto s = StartSeeded(a);
  if (!s) return 1;
  Store db(s->store->UrlWithLogin(kDbUser, kDbPassword, kDatabase));
  // The body goes to /dev/null: the timing includes its transfer but no work on the text.
  const std::vector<std::string> auth = {"-H", "X-Access-Token: tarnvale-admin-api " + Program::Token(), "-o",
                                         "/dev/null"};
  std::vector<double> store_s, list_s;
  for (int r = 0; r < a.rounds; ++r) {
    auto t0 = Clock::now();
    const long n = db.ReadAccounts();
    db.ReadAll("Identity_AccountGroup");
    db.ReadAll("Identity_Group");
    store_s.push_back(Seconds(Clock::now() - t0));
    // A differing count is only reported and the run goes on, so look for this line before relying
    // on the ratio.
    if (n != a.accounts) std::fprintf(stderr, "read %ld accounts, not %d\n", n, a.accounts);
    t0 = Clock::now();
    auto got = tv::testkit::Curl("GET", s->program->ListUrl(), auth);
    list_s.push_back(Seconds(Clock::now() - t0));
    if (got.status != 200) std::fprintf(stderr, "list: HTTP %d %s\n", got.status, got.err.c_str());
  }
  // Timed in rounds of its own and printed separately; it is no part of the ratio.
  std::vector<double> in_s;
  for (int r = 0; r < a.rounds; ++r) {
    auto t0 = Clock::now();
    db.LinksOf(a.accounts);
    in_s.push_back(Seconds(Clock::now() - t0));
  }
  const double st = Median(store_s), li = Median(list_s);
  std::printf("the links of every account by one $in, median of %d  %.3f s\n", a.rounds, Median(in_s));
  std::printf("accounts                      %d (half of them in groups)\n", a.accounts);
  std::printf("store reads (the accounts as listed, all links, all groups), median of %d   %.3f s\n", a.rounds, st);
  std::printf("whole account list, median of %d                      %.3f s\n", a.rounds, li);
  // A list of 0.30 s against reads of 0.10 s prints 3.00: the share above 1 is what the program
  // adds to the bare reads.
  std::printf("ratio list / store reads                            %.2f\n", li / st);
  std::printf("resident memory of the program                      %ld MB\n", RssKb(s->program->Pid()) / 1024);
  return 0;
}

int Burst(const Args& a) {
  auto s = StartSeeded(a);
  if (!s) return 1;
  const std::string token = Program::Token();
  // One list first, so that what any answer keeps is in the baseline.
  tv::testkit::Curl("GET", s->program->ListUrl(), {"-H", "X-Access-Token: tarnvale-admin-api " + token, "-o", "/dev/null"});
  // Lets the memory settle after the first list before the baseline is read.
  std::this_thread::sleep_for(2s);
  const int pid = s->program->Pid();
  const long start = RssKb(pid);
  // One curl process makes all the requests. --parallel-immediate has it open new connections
  // right away instead of waiting to see whether an existing one can be shared, and -w prints one
  // status code per line for the count below.
  std::vector<std::string> argv = {"curl", "-s", "--parallel", "--parallel-immediate", "--parallel-max",
                                   std::to_string(a.lists), "-H", "X-Access-Token: tarnvale-admin-api " + token,
                                   "-w", "%{http_code}\\n"};
  // The extra `n` makes each address distinct. Every address needs its own -o, since curl pairs
  // them one to one.
  for (int i = 0; i < a.lists; ++i) argv.insert(argv.end(), {s->program->ListUrl() + "&n=" + std::to_string(i), "-o", "/dev/null"});
  std::atomic<bool> done{false};
  // Written only by the sampler thread while that runs and read here only after the join, so it
  // needs no lock; `done` is shared during the run and is atomic.
  long peak = start;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, RssKb(pid));
      // A spike shorter than the 200 ms between two samples can be missed, so the printed peak is
      // a lower bound.
      std::this_thread::sleep_for(200ms);
    }
  });
  const auto t0 = Clock::now();
  auto r = tv::testkit::Run(argv, {}, std::chrono::seconds(1800));
  const double took = Seconds(Clock::now() - t0);
  done = true;
  sampler.join();
  long ok = 0;
  std::istringstream codes(r.out);
  for (std::string code; std::getline(codes, code);) ok += code == "200";
  // The sampler has already ended, so this wait and the reading after it don't count towards the
  // peak.
  std::this_thread::sleep_for(std::chrono::seconds(a.after));
  const long after = RssKb(pid);
  std::printf("%d whole lists of %d accounts at once: %ld answered 200 in %.1f s\n", a.lists, a.accounts, ok, took);
  std::printf("resident memory: %ld MB before, %ld MB at the peak, %ld MB %d s after (%+ld MB)\n", start / 1024,
              peak / 1024, after / 1024, a.after, (after - start) / 1024);
  return 0;
}

// The pieces start in the order they depend on each other: the relay double first, since its port
// goes into the relay service's answer, then the service, whose address goes to the program. The
// program is then expected to dial the relay by itself, and that control connection carries the
// flood.
int Flood(const Args& a) {
  auto st = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
  if (!st) {
    std::fprintf(stderr, "docstore: %s\n", st.error().c_str());
    return 1;
  }
  tv::testkit::IoThread io{1};
  rd::RelayDouble relay{io.io().get_executor(), {.tls = rd::TlsOptions{}, .mux = true}};
  if (auto ok = relay.Start(); !ok) {
    std::fprintf(stderr, "relay double: %s\n", ok.error().c_str());
    return 1;
  }
  tests::relay_service_double::RelayServiceDouble service(
      io.io(), {.ServerAddr = "127.0.0.1", .ServerPort = relay.Port(), .ProductCode = "bench", .Token = "relay-bench"});
  Program program(a, **st, service.Base());
  if (!program.WaitUp()) {
    std::fprintf(stderr, "the admin program did not start: %s\n", program.Proc().Out().c_str());
    return 1;
  }
  // Waits for the program to connect to the relay. Without this connection there is nothing to
  // send on, so the run ends after 30 s.
  auto control = asio::co_spawn(io.io(), relay.Accepted(), asio::use_future);
  if (control.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "no control connection from the program\n");
    return 1;
  }
  std::shared_ptr<rd::Connection> ctl = control.get();
  std::atomic<bool> stop{false};
  // Only "close" starts this loop, which takes each work connection and closes it. In the other
  // case nothing accepts them from the double, so they stay open without an answer.
  if (a.work == "close") {
    asio::co_spawn(io.io(), [&]() -> asio::awaitable<void> {
      while (!stop) {
        auto w = co_await relay.AcceptedWork();
        if (w) w->Close();
      }
    }, [](std::exception_ptr) {});
  }
  std::this_thread::sleep_for(2s);
  const int pid = program.Pid();
  const long start = RssKb(pid);
  // The lines printed during start-up are subtracted from the later counts.
  const std::size_t lines_before = Lines(program.Proc().Out());
  std::atomic<long> sent{0};
  auto flood = asio::co_spawn(io.io(), [&]() -> asio::awaitable<void> {
    const auto end = Clock::now() + std::chrono::seconds(a.seconds);
    tadmin::common::zel::pkg::msg::Message req = tadmin::common::zel::pkg::msg::ReqWorkConn{};
    while (Clock::now() < end) {
      // The clock is read once per hundred messages to keep the sending fast, so at most one batch
      // is begun just before the end and runs past it.
      for (int i = 0; i < 100; ++i) {
        // A failed send, for example after the program dropped the connection, ends the flood
        // early. The rates below therefore divide by the measured time and not by the requested
        // seconds.
        if (!co_await ctl->Send(req)) co_return;
        ++sent;
      }
    }
  }, asio::use_future);
  long peak = start;
  // CPU time and clock are both read around the flood, so what the program used at start-up stays
  // out of the share.
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = Clock::now();
  while (flood.wait_for(1s) != std::future_status::ready) peak = std::max(peak, RssKb(pid));
  const double flood_s = Seconds(Clock::now() - t0);
  const double cpu = CpuSeconds(pid) - cpu0;
  peak = std::max(peak, RssKb(pid));
  const std::size_t lines_flood = Lines(program.Proc().Out()) - lines_before;
  std::this_thread::sleep_for(std::chrono::seconds(a.after));
  const long after = RssKb(pid);
  const std::string out = program.Proc().Out();
  // The captured output only grows, so the three phases come from differences: 40 lines before,
  // 140 at the end of the flood and 145 now mean 100 during it and 5 after.
  const std::size_t lines_after = Lines(out) - lines_before - lines_flood;
  stop = true;
  std::printf("flood of ReqWorkConn for %.0f s (work connections: %s): %ld sent, %.0f a second\n", flood_s,
              a.work.c_str(), sent.load(), double(sent.load()) / flood_s);
  std::printf("resident memory: %ld MB before, %ld MB at the peak, %ld MB %d s after\n", start / 1024, peak / 1024,
              after / 1024, a.after);
  // The share is of a single core and can exceed 100: 30 s of CPU time in 20 s of flood prints 150
  // %.
  std::printf("CPU during the flood: %.0f %% of one core\n", 100 * cpu / flood_s);
  std::printf("lines printed: %zu during the flood (%.1f a second), %zu in the %d s after; log %zu bytes\n",
              lines_flood, double(lines_flood) / flood_s, lines_after, a.after, out.size());
  if (program.Proc().Wait(0s) != -1) std::printf("the program ended: %s\n", program.Proc().Err().c_str());
  program.Proc().Stop();
  relay.Stop();
  return 0;
}


// Seconds of the slowest and the median of `v`.
std::string Spread(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  return fmt::format("{} answers, slowest {:.2f} s, median {:.2f} s", v.size(), v.back(), v[v.size() / 2]);
}

// A curl result together with the seconds the whole call took, including the start of the curl
// process.
struct Timed {
  tv::testkit::CurlResult r;
  double s = 0;
};
// curl with its own --max-time in `extra` (the test kit's Curl gives up
// after 30 s): the status and the body.
Timed TimedCurl(std::string_view method, const std::string& url, std::vector<std::string> extra) {
  // A directory for each call, because the busy run makes many calls at once and they must not
  // write to the same body file.
  tv::testkit::TempDir tmp;
  std::vector<std::string> argv = {"curl", "-s", "-k", "-X", std::string(method), "-o", (tmp / "body").string(),
                                   "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const auto t0 = Clock::now();
  // Longer than the largest --max-time passed in this program, 1800 s, so curl gives up first and
  // its own exit code tells why.
  auto run = tv::testkit::Run(argv, {}, std::chrono::seconds(1900));
  Timed t;
  t.s = Seconds(Clock::now() - t0);
  t.r.exit_code = run.exit_code;
  // curl prints 000 when no answer came, which becomes 0 here; Answer() relies on that to tell
  // silence from an HTTP error.
  t.r.status = std::atoi(run.out.c_str());
  t.r.body = tv::testkit::ReadFile(tmp / "body");
  return t;
}
std::vector<std::string> Auth(std::vector<std::string> more = {}) {
  std::vector<std::string> v = {"-H", "X-Access-Token: tarnvale-admin-api " + Program::Token()};
  v.insert(v.end(), more.begin(), more.end());
  return v;
}
// The envelope's code and message, or what curl said.
std::string Answer(const Timed& t) {
  // The curl exit code names the cause: 28, for instance, is curl's own time limit.
  if (t.r.status == 0) return fmt::format("no answer (curl {})", t.r.exit_code);
  // With the last argument false, text that isn't JSON gives a discarded value instead of an
  // exception, and only the HTTP status is shown.
  auto j = nlohmann::json::parse(t.r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fmt::format("HTTP {}", t.r.status);
  return fmt::format("{} {}", j.value("code", 0), j.value("message", std::string()));
}

// Probes the status route and a one-row list every `every` until `done`.
struct Probes {
  // Times of the probes answered with 200. Others only raise `failed`, so a quick refusal can't
  // make the median look better.
  std::vector<double> status, row;
  int failed = 0;
  // Sends one probe at a time and pauses after each pair, so slow answers also mean fewer samples.
  // `done` is asked only between pairs, so the call can outlast the condition by the time of one
  // pair and its pause.
  void Run(const Program& p, const std::function<bool()>& done, Clock::duration every) {
    const std::string row_url = p.Base() + "/api/v1/identity/account?pageNo=1&pageSize=1";
    while (!done()) {
      auto st = TimedCurl("GET", p.Base() + "/api/v1/status", {"--max-time", "300"});
      if (st.r.status == 200) status.push_back(st.s);
      else ++failed;
      auto one = TimedCurl("GET", row_url, Auth({"--max-time", "300"}));
      if (one.r.status == 200) row.push_back(one.s);
      else ++failed;
      std::this_thread::sleep_for(every);
    }
  }
};

int Busy(const Args& a) {
  auto s = StartSeeded(a);
  if (!s) return 1;
  const Program& p = *s->program;
  // The time of one list with nothing else running, for comparison with the crowd below.
  auto alone = TimedCurl("GET", p.ListUrl(), Auth({"--max-time", "300"}));
  std::printf("one whole list of %d accounts alone: %.2f s\n", a.accounts, alone.s);
  // `left` counts the requests still under way and `ok` those answered with 200. The client
  // threads change both while the probing thread reads `left`, hence the atomics.
  std::atomic<int> left{a.lists}, ok{0};
  std::vector<std::thread> lists;
  const auto t0 = Clock::now();
  for (int i = 0; i < a.lists; ++i)
    lists.emplace_back([&] {
      if (TimedCurl("GET", p.ListUrl(), Auth({"--max-time", "1800"})).r.status == 200) ++ok;
      // Lowered whatever the outcome; otherwise a single failed list would keep the probes running
      // forever.
      --left;
    });
  // A head start, so that the lists are under way when the first probe is sent.
  std::this_thread::sleep_for(300ms);
  Probes probes;
  probes.Run(p, [&] { return left == 0; }, 200ms);
  for (auto& t : lists) t.join();
  std::printf("%d whole lists at once: %d answered in %.1f s\n", a.lists, ok.load(), Seconds(Clock::now() - t0));
  std::printf("  status route meanwhile: %s\n", Spread(probes.status).c_str());
  std::printf("  one-row list meanwhile: %s\n", Spread(probes.row).c_str());
  if (probes.failed) std::printf("  %d probes failed\n", probes.failed);
  if (a.gone > 0) {
    std::vector<std::thread> gone;
    // These clients are expected to give up, so their results are dropped.
    for (int i = 0; i < a.gone; ++i)
      gone.emplace_back([&] { (void)TimedCurl("GET", p.ListUrl(), Auth({"--max-time", "1"})); });
    for (auto& t : gone) t.join();
    // Sent as soon as the last client has gone: if the program is still working for the departed
    // clients, it shows as a long wait here. The one-row list goes first because it has almost no
    // cost of its own.
    auto row = TimedCurl("GET", p.Base() + "/api/v1/identity/account?pageNo=1&pageSize=1", Auth({"--max-time", "1800"}));
    auto whole = TimedCurl("GET", p.ListUrl(), Auth({"--max-time", "1800"}));
    std::printf("right after %d whole lists whose clients gave up after 1 s: a one-row list %.2f s (HTTP %d), "
                "then a whole list %.2f s\n",
                a.gone, row.s, row.r.status, whole.s);
  }
  return 0;
}

// Three stages on one program and docstore: a directory that never answers, one that freezes while
// synchronisations are due, and a large import under two kinds of size limit. Each stage starts
// its own directory and ends it with its block, so the next one meets a fresh server.
int Directory(const Args& a) {
  auto st = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
  if (!st) {
    std::fprintf(stderr, "docstore: %s\n", st.error().c_str());
    return 1;
  }
  Program p(a, **st);
  if (!p.WaitUp()) {
    std::fprintf(stderr, "the admin program did not start: %s\n", p.Proc().Out().c_str());
    return 1;
  }
  const std::string source = p.Base() + "/api/v1/identity/account/source";
  const std::string base = tv::testkit::SlapdProcess::kBaseDn;
  const std::string people = "ou=people," + base;
  // Posts JSON below the source route. `max_time` bounds the client's wait, so a request that
  // hangs ends as "no answer" and the run continues.
  auto post = [&](const std::string& path, const nlohmann::json& body, int max_time = 300) {
    return TimedCurl("POST", source + path,
                     Auth({"--max-time", std::to_string(max_time), "-H", "Content-Type: application/json", "--data-binary", body.dump()}));
  };
  {
    tv::testkit::SilentPort silent;
    nlohmann::json mute = {{"ldapUrl", "ldap://127.0.0.1:" + std::to_string(silent.port())},
                           {"ldapUserName", "cn=svc," + base},
                           {"ldapPassword", "svc-pw"},
                           {"ldapBaseDn", people},
                           {"ldapFilter", "(objectClass=inetOrgPerson)"},
                           {"ldapAttributeMap", R"({"username":"uid","realName":"cn"})"}};
    auto trial = post("/testSetting", mute, 120);
    std::printf("trial against a silent port: %.1f s: %s\n", trial.s, Answer(trial).c_str());
    auto import = post("/import", mute, 120);
    std::printf("import against a silent port: %.1f s: %s\n", import.s, Answer(import).c_str());
  }
  std::string why;
  {
    // LDIF entries are separated by an empty line, hence the two line ends after each. The reader
    // entry has a password because the program binds with it.
    std::string ldif = "dn: cn=reader," + base + "\nobjectClass: inetOrgPerson\ncn: reader\nsn: r\nuserPassword: reader-pw\n\n";
    for (int i = 0; i < 10; ++i)
      ldif += fmt::format("dn: uid=s{0},{1}\nobjectClass: inetOrgPerson\nuid: s{0}\ncn: S {0}\nsn: s\n\n", i, people);
    auto slapd = tv::testkit::SlapdProcess::Start(&why, {.ldif = ldif});
    if (!slapd) {
      std::fprintf(stderr, "slapd: %s\n", why.c_str());
      return 1;
    }
    nlohmann::json every = {{"ldapUrl", slapd->LdapUrl()},
                            {"ldapUserName", "cn=reader," + base},
                            {"ldapPassword", "reader-pw"},
                            {"ldapBaseDn", people},
                            {"ldapFilter", "(objectClass=inetOrgPerson)"},
                            {"ldapAttributeMap", R"({"username":"uid","realName":"cn"})"},
                            {"cron", "*/5 * * * * *"},
                            {"enable", true}};
    auto saved = post("", every);
    std::printf("a synchronisation every 5 s saved: %s\n", Answer(saved).c_str());
    // Longer than the 5 s interval, so at least one synchronisation falls due while slapd still
    // answers.
    std::this_thread::sleep_for(6s);
    // A stopped process keeps its listening socket, so the kernel still completes new connections
    // but no reply ever comes. Unlike a refused connection, this leaves the client waiting.
    tv::testkit::StopProcess(slapd->Pid());
    const auto until = Clock::now() + std::chrono::seconds(a.seconds);
    Probes probes;
    probes.Run(p, [&] { return Clock::now() >= until; }, 1s);
    // Resumed before the settings are saved again and before the block ends, so that slapd can
    // answer and be shut down.
    tv::testkit::ContinueProcess(slapd->Pid());
    std::printf("slapd stopped for %d s under a synchronisation every 5 s:\n", a.seconds);
    std::printf("  status route meanwhile: %s\n", Spread(probes.status).c_str());
    std::printf("  one-row list meanwhile: %s\n", Spread(probes.row).c_str());
    if (probes.failed) std::printf("  %d probes failed\n", probes.failed);
    // Switched off and moved to an hourly schedule, so no synchronisation runs into the imports
    // timed below.
    every["enable"] = false;
    every["cron"] = "@every 1h";
    (void)post("", every);
    std::this_thread::sleep_for(5s);
    std::printf("  lines printed: %zu\n", Lines(p.Proc().Out()) + Lines(p.Proc().Err()));
  }
  Store db(st->get()->UrlWithLogin(kDbUser, kDbPassword, kDatabase));
  std::string ldif = "dn: cn=reader," + base + "\nobjectClass: inetOrgPerson\ncn: reader\nsn: r\nuserPassword: reader-pw\n\n";
  for (int i = 0; i < a.users; ++i)
    ldif += fmt::format("dn: uid=u{0},{1}\nobjectClass: inetOrgPerson\nuid: u{0}\ncn: U {0}\nsn: s\n\n", i, people);
  // The same import twice: once with paged searches allowed beyond the limit of 500, once with
  // them held to it. Only the server differs between the passes.
  for (bool past : {true, false}) {
    auto slapd = tv::testkit::SlapdProcess::Start(&why, {.size_limit = 500, .paged_past_limit = past, .ldif = ldif});
    if (!slapd) {
      std::fprintf(stderr, "slapd: %s\n", why.c_str());
      return 1;
    }
    nlohmann::json s = {{"ldapUrl", slapd->LdapUrl()},
                        {"ldapUserName", "cn=reader," + base},
                        {"ldapPassword", "reader-pw"},
                        {"ldapBaseDn", people},
                        {"ldapFilter", "(objectClass=inetOrgPerson)"},
                        {"ldapAttributeMap", R"({"username":"uid","realName":"cn"})"}};
    // Emptied before each pass, so the count afterwards shows only what this import wrote.
    db.Clear("Identity_Account");
    auto r = post("/import", s, 1800);
    // Counts in the store itself, so the printed number doesn't depend on what the program's
    // answer claims.
    bson_t* filter = BCON_NEW("source", BCON_UTF8("ldap"), "status", BCON_INT32(1));
    const long n = db.Read("Identity_Account", filter, nullptr);
    bson_destroy(filter);
    std::printf("import of %d users, size limit 500 (%s): %.1f s: %s; %ld directory accounts active\n", a.users,
                past ? "paged searches past it" : "paged searches capped too, slapd's default", r.s,
                Answer(r).c_str(), n);
  }
  return 0;
}

// Takes a copy of the arguments because each pass writes its own `ulimit` into it before starting
// the program.
int Files(Args a) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  // The idle connections are held by this process, so it first raises its own soft limit to the
  // hard one. The 256 on top leave room for everything else it opens: 1100 connections need a hard
  // limit of at least 1356.
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_max < rlim_t(a.idle) + 256) {
    std::fprintf(stderr, "the hard limit on open files (%lu) is too low for %d connections\n",
                 static_cast<unsigned long>(r.rlim_max), a.idle);
    return 1;
  }
  auto st = tv::testkit::DocstoreProcess::Start({kDbUser, kDbPassword, ""});
  if (!st) {
    std::fprintf(stderr, "docstore: %s\n", st.error().c_str());
    return 1;
  }
  // -Sn lowers only the soft limit, which the program can raise again by itself. Plain -n lowers
  // the hard limit too, and an ordinary process can't undo that, so the second pass shows how it
  // does with 1024 at most.
  for (const char* limit : {"ulimit -Sn 1024", "ulimit -n 1024"}) {
    a.ulimit = limit;
    Program p(a, **st);
    if (!p.WaitUp()) {
      std::fprintf(stderr, "the admin program did not start: %s\n", p.Proc().Err().c_str());
      return 1;
    }
    const int port = std::stoi(p.Base().substr(p.Base().rfind(':') + 1));
    std::vector<int> fds;
    int connected = 0;
    for (int i = 0; i < a.idle; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
      ::inet_pton(AF_INET, ("127.0.0." + std::to_string(2 + i % 11)).c_str(), &from.sin_addr);
      sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {},
                     .sin_zero = {}};
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // connect succeeds as soon as the kernel has queued the connection, before the program
      // accepts it, so `connected` can be higher than the number the program really holds.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
        ++connected;
      // Kept even if bind or connect failed, so that it is closed with the others below.
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    std::vector<double> answered;
    for (int i = 0; i < 15; ++i) {
      auto t = TimedCurl("GET", p.Base() + "/api/v1/status", {"--max-time", "2"});
      if (t.r.status == 200) answered.push_back(t.s);
    }
    std::printf("%s, %d idle connections held (%d connected): %zu of 15 status probes answered within 2 s (%s)\n",
                limit, a.idle, connected, answered.size(), Spread(answered).c_str());
    // Closed only after the probes, since the connections have to stay open while those are
    // measured.
    for (int fd : fds) ::close(fd);
    p.Proc().Stop();
  }
  return 0;
}

// Returns 2 for a wrong call, where a run that couldn't be carried out returns 1.
int Usage() {
  std::fprintf(stderr,
               "usage: admin-bench lists [--accounts N] [--rounds R] [--admin PATH]\n"
               "       admin-bench burst [--accounts N] [--lists L] [--after S] [--admin PATH]\n"
               "       admin-bench flood [--seconds S] [--after A] [--work hold|close] [--admin PATH]\n"
               "       admin-bench busy [--accounts N] [--lists L] [--gone G] [--admin PATH]\n"
               "       admin-bench directory [--seconds S] [--users U] [--admin PATH]\n"
               "       admin-bench files [--idle N] [--admin PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // Lines go out as printed: the programs the runs start inherit no buffered text.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Args a;
  a.mode = argv[1];
  // Options are read as pairs of name and value, so a last word without a partner isn't looked at.
  // An unknown name ends the program with the usage text before anything is started.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--admin") a.admin = v;
    else if (k == "--accounts") a.accounts = std::stoi(v);
    else if (k == "--rounds") a.rounds = std::stoi(v);
    else if (k == "--lists") a.lists = std::stoi(v), a.lists_set = true;
    else if (k == "--after") a.after = std::stoi(v);
    else if (k == "--seconds") a.seconds = std::stoi(v), a.seconds_set = true;
    else if (k == "--work") a.work = v;
    else if (k == "--gone") a.gone = std::stoi(v);
    else if (k == "--users") a.users = std::stoi(v);
    else if (k == "--idle") a.idle = std::stoi(v);
    else return Usage();
  }
  if (a.mode == "lists") return Lists(a);
  if (a.mode == "burst") return Burst(a);
  if (a.mode == "flood") return Flood(a);
  if (a.mode == "busy") {
    // Each list of this run is a thread and a curl process of its own, so without --lists it uses
    // 40 and not the 500 meant for burst, where one curl sends them all.
    if (!a.lists_set) a.lists = 40;
    return Busy(a);
  }
  if (a.mode == "files") return Files(a);
  if (a.mode == "directory") {
    if (!a.seconds_set) a.seconds = 60;
    return Directory(a);
  }
  return Usage();
}
