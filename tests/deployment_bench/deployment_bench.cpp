// docstore-deployment-bench: a store the size of a deployment a few hundred
// users run for two months, and what the console and the retention job ask
// of it.
//
//   docstore-deployment-bench fill DIR [--scale F] [--full-connection-log]
//     fills a fresh data folder through a docstore of its own: 500 accounts,
//     VPN_AccessLog 2 000 000 records over 60 days, VPN_ActiveLog 500 000,
//     System_OperateLog 200 000 (times F; the connection log at 500 000
//     whatever F with --full-connection-log), records of the programs' own
//     types with the programs' indexes, newest last, as the gateway and the
//     admin program write them.
//   docstore-deployment-bench measure DIR [--pages-only]
//     starts a docstore on a filled folder (changed: copy it first) and
//     prints, for each, the store calls one console route makes: the first
//     page of the access, connection and operation logs (count, then 10
//     rows newest first, the empty search boxes sent as empty patterns), the
//     dashboard's trend and top 10 reads, an account lookup as a sign-in
//     makes while four clients load the access page, and last the 02:00
//     retention run (records older than 30 days) with the longest wait of a
//     connection-log insert beside it and the server's resident memory.
//   docstore-deployment-bench routes DIR [--rounds N] [--admin PATH]
//     starts a docstore on a filled folder and the admin program (this
//     build's, or PATH) on it, and times with curl, as the console sends
//     them, the first page of each log list (the access, connection,
//     account sign-in, console sign-in and operation logs) and the
//     dashboard's overview, trend and top 10 for the 7 days before the
//     newest record: the first call and the best of N (default 5), each with
//     the CPU time the docstore and the program spent in it. --writes adds
//     the gateway's writes beside it (an access record every 50 ms, a
//     connection record every 200 ms). A stand-in
//     for the gateway answers the overview's session list with none. The
//     folder is not changed beyond what the program writes at start.
//
// TV_DOCSTORE_BIN names the docstore binary to run (another build's, say).
#include "lib/bson/plain_types.h"
#include "lib/jwt/hmac_token.h"
#include "lib/model/account.h"
#include "lib/model/collections.h"
#include "lib/model/indexes.h"
#include "lib/model/vpn_log.h"
#include "lib/record/record.h"
#include "lib/testkit/docstore_process.h"
#include "lib/testkit/slapd_process.h"
#include "lib/testkit/testkit.h"
#include "tarnvale-admin-api/model/system/logs.h"

#include <mongoc/mongoc.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using tv::record::Time;

// Also the modulus that assigns log records to accounts and that the lookup loop in Measure cycles
// by, so every index stays within the names Fill creates.
constexpr int kAccounts = 500;
// The store's user: the admin program signs in, and once started with a user
// the folder asks every client to.
constexpr const char* kUser = "tarnvale";
// Fill, Measure and Routes all start the store and log in with this pair, and Routes passes it on
// to the admin program.
constexpr const char* kPassword = "bench-db-secret";
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
// Fill spreads the records over this span. It has to stay well above the 30 days Measure keeps, or
// the retention run finds nothing to delete.
constexpr int64_t kSpanMs = 60 * kDayMs;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Reads the VmRSS line, which the kernel gives in kB: "VmRSS: 204800 kB" is cut after the colon,
// stod skips the blanks and stops before the unit, and 204800 / 1024 gives 200. Returns -1 when
// the process is gone or the line is missing.
double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return -1;
}

// Owns one bson_t and destroys it at scope end; copying is deleted because two owners would free
// it twice. Without an argument it holds an empty document, which as a filter matches every
// record.
struct Bson {
  bson_t* b;
  explicit Bson(bson_t* p = bson_new()) : b(p) {}
  ~Bson() { bson_destroy(b); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
};

// The caller owns the returned document. InsertAll destroys those its make function returns, and
// the writer threads destroy their own.
template <class R>
bson_t* ToDoc(const R& r) {
  bson_t* d = bson_new();
  tv::record::ToBson(r, d);
  return d;
}

// Sends one createIndexes command for all specs of a collection. Returns false, with the server's
// message printed, when the command fails.
bool CreateIndexes(mongoc_database_t* db, const char* coll, const std::vector<tv::model::IndexSpec>& specs) {
  Bson cmd;
  BSON_APPEND_UTF8(cmd.b, "createIndexes", coll);
  bson_t list;
  BSON_APPEND_ARRAY_BEGIN(cmd.b, "indexes", &list);
  for (size_t i = 0; i < specs.size(); ++i) {
    bson_t ix, key;
    // BSON arrays are documents whose keys are the positions "0", "1" and so on, so each entry
    // needs its index as text.
    std::string k = std::to_string(i);
    BSON_APPEND_DOCUMENT_BEGIN(&list, k.c_str(), &ix);
    BSON_APPEND_DOCUMENT_BEGIN(&ix, "key", &key);
    for (const auto& f : specs[i].keys) BSON_APPEND_INT32(&key, f.field, f.order);
    // Nested documents are written into their parent's buffer, so each has to be closed before its
    // parent is touched again: key, then the index entry, then the list.
    bson_append_document_end(&ix, &key);
    BSON_APPEND_UTF8(&ix, "name", specs[i].name);
    if (specs[i].unique) BSON_APPEND_BOOL(&ix, "unique", true);
    bson_append_document_end(&list, &ix);
  }
  bson_append_array_end(cmd.b, &list);
  bson_error_t err;
  if (!mongoc_database_write_command_with_opts(db, cmd.b, nullptr, nullptr, &err)) {
    std::fprintf(stderr, "createIndexes %s: %s\n", coll, err.message);
    return false;
  }
  return true;
}

// Returns a reference into the list SharedIndexes() hands out, so that list has to outlive this
// call.
const std::vector<tv::model::IndexSpec>& SharedIndexesOf(const char* coll) {
  for (const auto& c : tv::model::SharedIndexes())
    if (std::strcmp(c.collection, coll) == 0) return c.indexes;
  // Static because it is returned by reference; a local vector would be gone when the caller reads
  // it.
  static const std::vector<tv::model::IndexSpec> none;
  return none;
}

// Inserts what make(i) builds for i in [0, n), 100 at a time.
template <class Make>
bool InsertAll(mongoc_collection_t* coll, int64_t n, Make make) {
  // make runs once for each i, in rising order. Fill relies on that: its shared random generator
  // gives the same sequence only if the calls come in the same order. With n = 250 the batches are
  // 0-99, 100-199 and 200-249; with n = 0 nothing is sent.
  auto start = Clock::now();
  for (int64_t first = 0; first < n; first += 100) {
    std::vector<tv::bson::Document*> docs;
    for (int64_t i = first; i < std::min(n, first + 100); ++i) docs.push_back(make(i));
    bson_error_t err;
    bool ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs.data()), docs.size(), nullptr,
                                            nullptr, &err);
    // Freed before the result is looked at, so a failed batch releases its documents too.
    for (auto* d : docs) bson_destroy(d);
    if (!ok) {
      std::fprintf(stderr, "insert into %s: %s\n", mongoc_collection_get_name(coll), err.message);
      return false;
    }
  }
  std::printf("%-18s %9lld records in %6.1f s\n", mongoc_collection_get_name(coll), static_cast<long long>(n),
              Seconds(start));
  std::fflush(stdout);
  return true;
}

// The names Fill stores and the lookups in FindAccount and Measure come from here, so both sides
// agree on the spelling.
std::string AccountName(int i) { return "user" + std::to_string(i); }

// Builds the indexes before any record goes in, then fills accounts and the three logs in turn.
// The connection log has a scale of its own so that it can stay at full size while the others
// shrink. Returns 1 as soon as the store does not start or an index fails, or at the end when an
// insert failed.
int Fill(const std::string& dir, double scale, double connection_scale) {
  auto server = tv::testkit::DocstoreProcess::Start({.user = kUser, .password = kPassword, .dbpath = dir});
  if (!server) {
    std::fprintf(stderr, "docstore-deployment-bench: %s\n", server.error().c_str());
    return 1;
  }
  mongoc_client_t* client = mongoc_client_new((*server)->UrlWithLogin(kUser, kPassword, "tarnvale").c_str());
  mongoc_database_t* db = mongoc_client_get_database(client, "tarnvale");
  namespace tm = tv::model;
  if (!CreateIndexes(db, tm::AccountTableName, SharedIndexesOf(tm::AccountTableName)) ||
      !CreateIndexes(db, tm::AccessLogTableName, SharedIndexesOf(tm::AccessLogTableName)) ||
      !CreateIndexes(db, tm::ActiveLogTableName, SharedIndexesOf(tm::ActiveLogTableName)) ||
      !CreateIndexes(db, "System_OperateLog",
                     {{"Index_UserId", {{"userId", 1}}}, {"Index_ClientIp", {{"clientIp", 1}}},
                      {"Index_CreateTime", {{"createTime", -1}}}})) {
    return 1;
  }
  const int64_t now = Time::Now().ms;
  // The ids are made up front because the log records below refer to accounts by the same ids.
  std::vector<tv::record::ObjectId> ids;
  for (int i = 0; i < kAccounts; ++i) ids.push_back(tv::record::ObjectId::Generate());
  auto coll = [&](const char* name) { return mongoc_client_get_collection(client, "tarnvale", name); };
  // Spread over 60 days, oldest first, as they were written.
  auto at = [&](int64_t i, int64_t n) { return Time{now - kSpanMs + kSpanMs * i / n}; };
  bool ok = InsertAll(coll(tm::AccountTableName), kAccounts, [&](int64_t i) {
    tm::Account a;
    a.Id = ids[i];
    a.Name = AccountName(static_cast<int>(i));
    a.Source = "local";
    a.Password = "0123456789abcdef0123456789abcdef";
    a.Status = 1;
    a.CreateTime = a.UpdateTime = Time{now - kSpanMs};
    return ToDoc(a);
  });
  // Scaling cuts to whole records: with 0.5 there are 1,000,000 access, 250,000 connection and
  // 100,000 operation records. With --full-connection-log the middle number stays at 500,000.
  const int64_t access = static_cast<int64_t>(2000000 * scale), active = static_cast<int64_t>(500000 * connection_scale),
                operate = static_cast<int64_t>(200000 * scale);
  // A fixed seed makes repeated fills of the same scale draw the same accounts, ports and
  // destinations; only the generated ids and the times differ.
  std::mt19937 rnd(7);
  // The "ok &&" here and below skips the remaining collections once one has failed.
  ok = ok && InsertAll(coll(tm::AccessLogTableName), access, [&](int64_t i) {
    tm::AccessLog r;
    int who = static_cast<int>(rnd() % kAccounts);
    r.AccountId = ids[who].Hex();
    // Every fifth record is UDP (17) to port 53 and the others TCP (6) to port 443, so the log is
    // a steady mix of one to four. The fields below test the same i % 5 and have to change
    // together.
    r.Protocol = i % 5 == 0 ? 17 : 6;
    // 500 accounts share 250 addresses: accounts 0 and 250 both get 198.51.100.1. The modulus
    // keeps the last octet between 1 and 250.
    r.SrcIp = "198.51.100." + std::to_string(1 + who % 250);
    r.SrcPort = static_cast<uint16_t>(30000 + rnd() % 30000);
    r.DstIp = "203.0.113." + std::to_string(1 + rnd() % 250);
    r.DstPort = i % 5 == 0 ? 53 : 443;
    r.AccessProto = i % 5 == 0 ? 1 : 3;
    r.Info = i % 5 == 0 ? "" : "portal" + std::to_string(rnd() % 40) + ".example.test";
    r.CreateTime = at(i, access);
    return ToDoc(r);
  });
  ok = ok && InsertAll(coll(tm::ActiveLogTableName), active, [&](int64_t i) {
    tm::ActiveLogOf<tm::Program::kGateway> r;
    // Three records in a row belong to one account and, with Status below, form one session. i =
    // 0, 1, 2 are user0 with status 1, 2, 3; i = 3 starts user1; after 1500 records user0 comes
    // round again.
    int who = static_cast<int>((i / 3) % kAccounts);
    r.AccountName = AccountName(who);
    r.AccountId = ids[who].Hex();
    r.IpAddr = "192.0.2." + std::to_string(1 + who % 250);
    r.RemoteAddr = "198.51.100." + std::to_string(1 + who % 250);
    r.OsName = "linux";
    r.ClientName = "AnyConnect";
    r.ClientVersion = "4.10";
    r.DeviceType = "x86_64";
    r.PlatformVersion = "6.1";
    r.DeviceCode = "device-" + std::to_string(who);
    r.Status = 1 + i % 3;  // logged in, tunnel up, tunnel closed
    r.Info = r.Status == 3 ? "用户主动断开" : "";
    r.CreateTime = at(i, active);
    return ToDoc(r);
  });
  ok = ok && InsertAll(coll("System_OperateLog"), operate, [&](int64_t i) {
    tadmin::model::system::OperateLog r;
    // All operations are booked on the first account, so userId has a single value in this
    // collection.
    r.UserId = ids[0].Hex();
    r.ClientIp = "198.51.100.200";
    r.Content = i % 2 ? "修改账号" : "添加账号";
    r.Method = i % 2 ? "PUT" : "POST";
    r.Param = R"({"name":"user)" + std::to_string(i % kAccounts) + R"(","status":1})";
    r.Url = "/api/v1/identity/account";
    r.CostTime = static_cast<int64_t>(rnd() % 40);
    r.CreateTime = at(i, operate);
    return ToDoc(r);
  });
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
  (*server)->Stop();
  return ok ? 0 : 1;
}

// CPU seconds the process has used so far (10 ms steps).
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold blanks or a ')', so counting starts
  // after the last one. The text two characters further on is field 3, the state, which is why the
  // loop below starts at 3.
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream rest(text.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  // The kernel counts in clock ticks. At the usual 100 ticks a second, 250 ticks are 2.5 s, and a
  // difference below 0.01 s cannot be seen.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The docstore whose CPU time Best reads. Measure sets it before its first call to Best; Routes
// does not use Best and keeps the pid in a local.
pid_t g_server = -1;

// The start values are larger than any real measurement, so the first round replaces them. Best
// returns -1 in both fields for a failed route.
struct Cost {
  double seconds = 1e9;      // wall time, the best round
  double server_cpu = 1e9;   // the docstore's CPU time in that call, the best round
};

// The best of a few rounds of one route's store calls. On a busy machine the
// wall time shows the wait for a CPU as well; the server's CPU time does not.
template <class F>
Cost Best(int rounds, F f) {
  Cost best;
  for (int i = 0; i < rounds; ++i) {
    double cpu = CpuSeconds(g_server);
    auto start = Clock::now();
    if (!f()) return Cost{-1, -1};
    // The two minima are taken separately, so the wall time and the CPU time reported may come
    // from different rounds.
    best.seconds = std::min(best.seconds, Seconds(start));
    best.server_cpu = std::min(best.server_cpu, CpuSeconds(g_server) - cpu);
  }
  return best;
}

// PagedList: the count of the filter, then 10 rows newest first.
bool LoadPage(mongoc_client_t* client, const char* coll_name, const char* filter_json) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "tarnvale", coll_name);
  bson_error_t err;
  // The length -1 tells libbson to measure the text itself, so filter_json has to end in a zero
  // byte.
  bson_t* filter = bson_new_from_json(reinterpret_cast<const uint8_t*>(filter_json), -1, &err);
  int64_t n = mongoc_collection_count_documents(coll, filter, nullptr, nullptr, nullptr, &err);
  bool ok = n > 0;
  if (ok) {
    bson_t* opts = BCON_NEW("sort", "{", "createTime", BCON_INT32(-1), "}", "limit", BCON_INT64(10));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc;
    int rows = 0;
    while (mongoc_cursor_next(cursor, &doc)) ++rows;
    // mongoc_cursor_next returns false at the end and on errors alike, so the error has to be
    // asked for separately.
    ok = !mongoc_cursor_error(cursor, &err) && rows == 10;
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
  }
  if (!ok) std::fprintf(stderr, "%s page: %s\n", coll_name, err.message);
  bson_destroy(filter);
  mongoc_collection_destroy(coll);
  return ok;
}

// The pattern filter of an empty search box.
std::string Patterns(std::initializer_list<const char*> fields, const std::string& more = "") {
  std::string out = "{";
  for (const char* f : fields) {
    // A length above 1 means that something already follows the opening brace, so a separator is
    // due.
    if (out.size() > 1) out += ", ";
    out += std::string("\"") + f + R"(": {"$regex": "", "$options": "i"})";
  }
  return out + more + "}";
}

// Groups the connection records of the 7 days before now by calendar day and collects the distinct
// accounts of each. Counting those accounts is left to the reader of the result.
bool Trend(mongoc_client_t* client, int64_t now) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "tarnvale", tv::model::ActiveLogTableName);
  // The added 28800000 ms are 8 hours: $dateToString cuts days in UTC, and the shift moves the cut
  // to midnight at UTC+8. A record of 17:00 UTC on the 3rd becomes 01:00 on the 4th and is counted
  // there. The stages sit in an array named "pipeline", a form mongoc_collection_aggregate
  // accepts.
  bson_t* pipeline = BCON_NEW(
      "pipeline", "[", "{", "$match", "{", "createTime", "{", "$gte", BCON_DATE_TIME(now - 7 * kDayMs), "$lt",
      BCON_DATE_TIME(now), "}", "accountId", "{", "$ne", BCON_UTF8(""), "}", "}", "}", "{", "$group", "{", "_id", "{",
      "$dateToString", "{", "format", BCON_UTF8("%Y-%m-%d"), "date", "{", "$add", "[", BCON_UTF8("$createTime"),
      BCON_INT64(28800000), "]", "}", "}", "}", "accountIds", "{", "$addToSet", BCON_UTF8("$accountId"), "}", "}",
      "}", "{", "$sort", "{", "_id", BCON_INT32(1), "}", "}", "{", "$project", "{", "_id", BCON_INT32(1),
      "accountIds", BCON_INT32(1), "}", "}", "]");
  mongoc_cursor_t* cursor = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline, nullptr, nullptr);
  const bson_t* doc;
  int days = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++days;
  bson_error_t err;
  // A window of 7 times 24 hours touches 7 dates when it begins at midnight and 8 otherwise, so
  // fewer than 7 means that days are missing from the data.
  bool ok = !mongoc_cursor_error(cursor, &err) && days >= 7;
  if (!ok) std::fprintf(stderr, "trend: %d days: %s\n", days, err.message);
  mongoc_cursor_destroy(cursor);
  bson_destroy(pipeline);
  mongoc_collection_destroy(coll);
  return ok;
}

// Top 10: every tunnel record of the last 7 days, newest first, the three
// fields the dashboard reads in batches of 2000, as it asks for them.
bool Top10(mongoc_client_t* client, int64_t now) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "tarnvale", tv::model::ActiveLogTableName);
  bson_t* filter = BCON_NEW("createTime", "{", "$gte", BCON_DATE_TIME(now - 7 * kDayMs), "$lt", BCON_DATE_TIME(now),
                            "}", "status", "{", "$in", "[", BCON_INT32(2), BCON_INT32(3), "]", "}");
  // The batch size decides how many round trips the read takes: 50,000 matching rows need at least
  // 25 batches of 2000.
  bson_t* opts = BCON_NEW("sort", "{", "createTime", BCON_INT32(-1), "}", "projection", "{", "_id", BCON_INT32(0),
                          "accountId", BCON_INT32(1), "status", BCON_INT32(1), "createTime", BCON_INT32(1), "}",
                          "batchSize", BCON_INT32(2000));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
  const bson_t* doc;
  int64_t n = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++n;
  bson_error_t err;
  bool ok = !mongoc_cursor_error(cursor, &err) && n > 0;
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  bson_destroy(opts);
  mongoc_collection_destroy(coll);
  return ok;
}

// True only when the account was found; a missing name and a failed query both give false, which
// ends the lookup loop in Measure.
bool FindAccount(mongoc_client_t* client, int i) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "tarnvale", tv::model::AccountTableName);
  bson_t* filter = BCON_NEW("name", BCON_UTF8(AccountName(i).c_str()));
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
  const bson_t* doc;
  bool ok = mongoc_cursor_next(cursor, &doc);
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  bson_destroy(opts);
  mongoc_collection_destroy(coll);
  return ok;
}

// Runs in a fixed order: the page timings first, since they only read, then the lookups under
// load, and last the retention run, which deletes records and would change the numbers of the
// others. With pages_only it stops after the first step.
int Measure(const std::string& dir, bool pages_only) {
  auto server = tv::testkit::DocstoreProcess::Start({.user = kUser, .password = kPassword, .dbpath = dir});
  if (!server) {
    std::fprintf(stderr, "docstore-deployment-bench: %s\n", server.error().c_str());
    return 1;
  }
  const std::string uri = (*server)->UrlWithLogin(kUser, kPassword, "tarnvale");
  const pid_t pid = (*server)->Pid();
  g_server = pid;
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  namespace tm = tv::model;
  mongoc_collection_t* access = mongoc_client_get_collection(client, "tarnvale", tm::AccessLogTableName);
  bson_error_t err;
  Bson all;
  const int64_t records = mongoc_collection_count_documents(access, all.b, nullptr, nullptr, nullptr, &err);
  // The newest record's time stands for now: the data may have been filled a while ago.
  int64_t now = Time::Now().ms;
  {
    bson_t* opts = BCON_NEW("sort", "{", "createTime", BCON_INT32(-1), "}", "limit", BCON_INT64(1));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(access, all.b, opts, nullptr);
    const bson_t* doc;
    bson_iter_t it;
    // The 1 ms added matters because the time windows end with $lt: without it the newest record
    // itself would fall outside.
    if (mongoc_cursor_next(cursor, &doc) && bson_iter_init_find(&it, doc, "createTime")) now = bson_iter_date_time(&it) + 1;
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
  }
  std::printf("VPN_AccessLog: %lld records; docstore resident memory at start %.0f MiB\n",
              static_cast<long long>(records), ResidentMiB(pid));
  constexpr int kRounds = 3;
  const std::string access_page = Patterns({"srcIp", "dstIp", "info"});
  std::string one_account_page;
  {
    mongoc_collection_t* accounts = mongoc_client_get_collection(client, "tarnvale", tm::AccountTableName);
    bson_t* filter = BCON_NEW("name", BCON_UTF8(AccountName(7).c_str()));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(accounts, filter, nullptr, nullptr);
    const bson_t* doc;
    bson_iter_t it;
    // The filter needs the account's id as hex text, because the access log stores AccountId as a
    // string and not as an ObjectId. 24 digits and the closing zero byte make the 25 characters
    // below.
    if (mongoc_cursor_next(cursor, &doc) && bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it)) {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      one_account_page = Patterns({"srcIp", "dstIp", "info"}, std::string(R"(, "accountId": ")") + hex + "\"");
    }
    mongoc_cursor_destroy(cursor);
    bson_destroy(filter);
    mongoc_collection_destroy(accounts);
  }
  struct Row {
    const char* what;
    Cost cost;
  };
  // Elements of a braced list are evaluated from left to right, so the routes are timed one after
  // the other in the order shown, and each finds the store's memory as the previous ones left it.
  std::vector<Row> rows = {
      {"access log, first page", Best(kRounds, [&] { return LoadPage(client, tm::AccessLogTableName, access_page.c_str()); })},
      {"access log, one account's first page",
       Best(kRounds, [&] { return LoadPage(client, tm::AccessLogTableName, one_account_page.c_str()); })},
      {"connection log, first page",
       Best(kRounds, [&] { return LoadPage(client, tm::ActiveLogTableName, Patterns({"accountName"}).c_str()); })},
      {"operation log, first page",
       Best(kRounds, [&] { return LoadPage(client, "System_OperateLog", Patterns({"clientIp", "content"}).c_str()); })},
      {"dashboard trend", Best(kRounds, [&] { return Trend(client, now); })},
      {"dashboard top 10", Best(kRounds, [&] { return Top10(client, now); })},
  };
  for (const Row& r : rows)
    std::printf("%-40s %8.3f s (docstore CPU %.2f s)\n", r.what, r.cost.seconds, r.cost.server_cpu);
  std::printf("docstore resident memory after the pages: %.0f MiB\n", ResidentMiB(pid));
  std::fflush(stdout);

  // Leaves before the part that inserts and deletes, so a folder measured this way keeps its
  // records.
  if (pages_only) {
    mongoc_collection_destroy(access);
    mongoc_client_destroy(client);
    return 0;
  }
  // Sign-in lookups while four clients load the access page over and over.
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loaders;
    for (int i = 0; i < 4; ++i) {
      loaders.emplace_back([&] {
        // A mongoc_client_t must not be used by two threads at once, so each loader opens its own.
        mongoc_client_t* own = mongoc_client_new(uri.c_str());
        while (!stop) LoadPage(own, tm::AccessLogTableName, access_page.c_str());
        mongoc_client_destroy(own);
      });
    }
    // Lets the loaders connect and get their first queries going, so that the first lookups
    // already meet the load.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double worst = 0;
    auto until = Clock::now() + std::chrono::seconds(10);
    int lookups = 0;
    // With a pause of 50 ms after each lookup, at most about 200 fit into the 10 s. A failed
    // lookup ends the loop early, and the smaller count in the printed line shows it.
    while (Clock::now() < until) {
      auto start = Clock::now();
      if (!FindAccount(client, lookups % kAccounts)) break;
      worst = std::max(worst, Seconds(start));
      ++lookups;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The threads hold references to stop and access_page, so they have to be joined before this
    // block ends.
    stop = true;
    for (auto& t : loaders) t.join();
    std::printf("account lookups while 4 clients load the access page: %d in 10 s, the longest %.3f s\n", lookups,
                worst);
  }

  // The 02:00 retention run, with the gateway writing the connection log beside it.
  {
    double rss_before = ResidentMiB(pid);
    std::atomic<bool> done{false};
    // worst and inserts are plain variables: only the writer touches them while it runs, and they
    // are read here after the join.
    double worst = 0;
    int64_t inserts = 0;
    std::thread writer([&] {
      mongoc_client_t* own = mongoc_client_new(uri.c_str());
      mongoc_collection_t* active = mongoc_client_get_collection(own, "tarnvale", tm::ActiveLogTableName);
      while (!done) {
        tm::ActiveLogOf<tm::Program::kGateway> r;
        r.AccountName = AccountName(1);
        r.Status = 1;
        r.CreateTime = Time::Now();
        bson_t* d = ToDoc(r);
        bson_error_t e;
        auto start = Clock::now();
        bool ok = mongoc_collection_insert_one(active, d, nullptr, nullptr, &e);
        // Taken before the result is checked, so an insert that waited long and then failed still
        // counts towards the longest wait.
        worst = std::max(worst, Seconds(start));
        bson_destroy(d);
        if (!ok) break;
        ++inserts;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      mongoc_collection_destroy(active);
      mongoc_client_destroy(own);
    });
    // The cutoff lies 30 days before the newest record. In a full folder with 2,000,000 records
    // over 60 days that is the older half, about 1,000,000.
    bson_t* filter = BCON_NEW("createTime", "{", "$lt", BCON_DATE_TIME(now - 30 * kDayMs), "}");
    bson_t reply;
    auto start = Clock::now();
    bool ok = mongoc_collection_delete_many(access, filter, nullptr, &reply, &err);
    double took = Seconds(start);
    done = true;
    writer.join();
    bson_iter_t it;
    // The count comes from the server's reply; -1 stands for a failed delete, so it cannot be
    // mistaken for a run that found nothing.
    int64_t removed = ok && bson_iter_init_find(&it, &reply, "deletedCount") ? bson_iter_as_int64(&it) : -1;
    // The driver fills reply on failure as well, so it has to be destroyed on both paths.
    bson_destroy(&reply);
    bson_destroy(filter);
    // Gives the store a moment to hand memory back before the second reading; the printed line
    // names the same 2 s.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("retention run: %lld of %lld access records removed in %.1f s; %lld connection-log inserts beside "
                "it, the longest waited %.3f s; docstore resident memory %.0f MiB before, %.0f MiB 2 s after\n",
                static_cast<long long>(removed), static_cast<long long>(records), took,
                static_cast<long long>(inserts), worst, rss_before, ResidentMiB(pid));
    if (!ok) std::fprintf(stderr, "delete: %s\n", err.message);
  }
  mongoc_collection_destroy(access);
  mongoc_client_destroy(client);
  return 0;
}

// The gateway's session list for the overview: every request on 127.0.0.1
// answered with no sessions, until the object goes away.
class GatewayStandIn {
 public:
  // Binds to port 0, so the system picks a free port, and asks for the number afterwards. The
  // thread starts last, when the socket and the port are ready. If a step fails, the port stays 0
  // and no thread exists, which the destructor allows for.
  GatewayStandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~GatewayStandIn() {
    // Stop, join, close, in this order: Serve polls fd_ until it sees the flag, and a descriptor
    // closed under it could be reused by something else.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  // Serves one connection at a time. The request is read only up to the end of its head and not
  // interpreted, since every request gets the same answer.
  void Serve() {
    const std::string body = R"({"success":true,"message":"","code":200,"result":[]})";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    while (!stop_) {
      // The 100 ms limit makes the loop look at stop_ regularly; an endless poll would leave the
      // destructor waiting for another connection.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Without this limit of 2 s per read, a client that connects and sends nothing would block
      // the thread, and with it the destructor's join.
      timeval limit{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string head;
      char buf[4096];
      // Stops at the blank line that ends the head, or at 64 KiB so that a head without an end
      // cannot grow the buffer forever.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// "YYYY-MM-DD hh:mm:ss" in local time, as the console sends a period.
std::string LocalText(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The result goes straight into a URL, so the blank is written as %20: the doubled percent sign
  // prints one, and "20" follows as plain text. An example is 2024-05-01%2008:30:00.
  std::strftime(buf, sizeof buf, "%Y-%m-%d%%20%H:%M:%S", &tm);
  return buf;
}

// Times of one route: the first call, then the best later round with the CPU time the store and
// the program used in that same round. A failure text that is not empty marks the route as failed
// and the numbers as unused.
struct RouteCost {
  double first = -1, first_store_cpu = 0, first_program_cpu = 0, best = 1e9, store_cpu = 0, program_cpu = 0;
  std::string failure;
};

int Routes(const std::string& dir, int rounds, const std::string& admin, bool writes) {
  constexpr const char* kJwtKey = "bench-jwt-key";
  constexpr const char* kAdminId = "5db002504da8ad2e24d0052d";  // the built-in administrator
  auto server = tv::testkit::DocstoreProcess::Start({.user = kUser, .password = kPassword, .dbpath = dir});
  if (!server) {
    std::fprintf(stderr, "docstore-deployment-bench: %s\n", server.error().c_str());
    return 1;
  }
  int64_t records = 0, newest = Time::Now().ms;
  {
    mongoc_client_t* client = mongoc_client_new((*server)->UrlWithLogin(kUser, kPassword, "tarnvale").c_str());
    mongoc_collection_t* access = mongoc_client_get_collection(client, "tarnvale", tv::model::AccessLogTableName);
    Bson all;
    bson_error_t err;
    records = mongoc_collection_count_documents(access, all.b, nullptr, nullptr, nullptr, &err);
    bson_t* opts = BCON_NEW("sort", "{", "createTime", BCON_INT32(-1), "}", "limit", BCON_INT64(1));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(access, all.b, opts, nullptr);
    const bson_t* doc;
    bson_iter_t it;
    if (mongoc_cursor_next(cursor, &doc) && bson_iter_init_find(&it, doc, "createTime"))
      newest = bson_iter_date_time(&it) + 1;
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
    mongoc_collection_destroy(access);
    mongoc_client_destroy(client);
  }
  // Declared before the program, as is the work folder, so both are destroyed after it and stay
  // available for as long as it runs.
  GatewayStandIn gateway;
  tv::testkit::TempDir work;
  const int port = tv::testkit::FreeLoopbackPort();
  // "env -i" clears the inherited environment, so the program sees only what is listed here and
  // the caller's own settings cannot change the result. The token key is the one the token below
  // is signed with, or every call would be refused.
  tv::testkit::Process program({"env", "-i", "-C", work.path().string(), "PATH=/usr/bin:/bin", "MONGOC_DISABLE_SHM=1",
                   "ADMIN_SERVER_HOST=127.0.0.1", "ADMIN_SERVER_PORT=" + std::to_string(port),
                   std::string("ADMIN_JWT_SECRET_KEY=") + kJwtKey, "ADMIN_ACCOUNT_PASSWORD_SALT=abcdEFGH12345678",
                   "VPN_ACCOUNT_PASSWORD_SALT=0123456789abcdef0123456789abcdef", "VPN_API_SECRET=0123456789abcdef",
                   "ADMIN_INITIAL_PASSWORD=Initial-Pa55", "VPN_INTERNAL_IP=127.0.0.1",
                   "VPN_API_PORT=" + std::to_string(gateway.Port()), "MONGO_HOST=127.0.0.1",
                   "MONGO_PORT=" + std::to_string((*server)->Port()), std::string("MONGO_USERNAME=") + kUser,
                   std::string("MONGO_PASSWORD=") + kPassword, "MONGO_DATABASE=tarnvale",
                   "UPLOAD_FILE_PATH=" + (work.path() / "static").string(), admin},
                  work.path());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto start = Clock::now();
  bool up = false;
  // Waits up to 300 s, since start-up works on a large store. A Wait result other than -1 means
  // the program has ended, and then there is no point in asking further.
  while (!up && Seconds(start) < 300) {
    up = tv::testkit::Curl("GET", base + "/api/v1/status", {"--max-time", "2"}).status == 200;
    if (!up && program.Wait(std::chrono::seconds(0)) != -1) break;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    std::fprintf(stderr, "the admin program did not start: %s%s\n", program.Out().c_str(), program.Err().c_str());
    return 1;
  }
  std::printf("VPN_AccessLog: %lld records; the admin program answered after %.1f s\n",
              static_cast<long long>(records), Seconds(start));
  const int64_t now_s = std::time(nullptr);
  // The token is made here instead of through a sign-in, with the id of the built-in administrator
  // and a life of 24 hours, enough for a long run.
  const nlohmann::json claims = {{"exp", now_s + 24 * 3600}, {"id", kAdminId}, {"orig_iat", now_s}, {"roleIds", ""}};
  const std::string token = tv::jwt::SignHS256(claims.dump(), kJwtKey);
  // Both ends pass through LocalText, so they are already escaped. newest is the time of the last
  // access record plus 1 ms, which keeps the period on the data even if the folder was filled long
  // ago.
  const std::string period = "start=" + LocalText(newest - 7 * kDayMs) + "&end=" + LocalText(newest);
  struct Route {
    const char* what;
    std::string path;
  };
  const std::vector<Route> routes = {
      {"access log, first page", "/api/v1/audit/vpn/accessLog?pageNo=1&pageSize=10"},
      {"connection log, first page", "/api/v1/audit/vpn/activeLog?pageNo=1&pageSize=10"},
      {"account sign-in log, first page", "/api/v1/audit/account/loginLog?pageNo=1&pageSize=10"},
      {"console sign-in log, first page", "/api/v1/audit/admin/loginLog?pageNo=1&pageSize=10"},
      {"operation log, first page", "/api/v1/audit/admin/operateLog?pageNo=1&pageSize=10"},
      {"dashboard overview", "/api/v1/dashboard/platform/overview"},
      {"dashboard trend", "/api/v1/dashboard/platform/activeAccountTrend?" + period},
      {"dashboard top 10", "/api/v1/dashboard/platform/activeAccountTop10?" + period},
  };
  const pid_t store_pid = (*server)->Pid();
  // One call: curl's own time for it, the answer's envelope checked.
  auto call = [&](const std::string& path, std::string& failure) {
    const std::string body_file = (work.path() / "answer").string();
    // curl's own limit of 120 s lies below the 130 s given to Run, so a slow route ends with
    // curl's message and not with a killed process.
    auto r = tv::testkit::Run({"curl", "-s", "-S", "--max-time", "120", "-H", "X-Access-Token: tarnvale-admin-api " + token,
                               "-o", body_file, "-w", "%{http_code} %{time_total}", base + path},
                              {}, std::chrono::seconds(130));
    int status = 0;
    double took = -1;
    std::istringstream(r.out) >> status >> took;
    std::ifstream in(body_file);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto env = nlohmann::json::parse(body, nullptr, false);
    // The HTTP status alone is not enough: the envelope has a code of its own, and an answer that
    // is not a JSON object fails as well.
    if (r.exit_code != 0 || status != 200 || !env.is_object() || env.value("code", 0) != 200) {
      failure = "HTTP " + std::to_string(status) + " " + r.err + body.substr(0, 300);
      return -1.0;
    }
    return took;
  };
  // The gateway's writes beside the console, as in a deployment: an access
  // record every 50 ms, a connection record every 200 ms.
  std::atomic<bool> done{false};
  std::thread writer;
  if (writes) {
    writer = std::thread([&] {
      mongoc_client_t* own = mongoc_client_new((*server)->UrlWithLogin(kUser, kPassword, "tarnvale").c_str());
      mongoc_collection_t* access = mongoc_client_get_collection(own, "tarnvale", tv::model::AccessLogTableName);
      mongoc_collection_t* active = mongoc_client_get_collection(own, "tarnvale", tv::model::ActiveLogTableName);
      for (int i = 0; !done; ++i) {
        bson_t* d;
        // Each turn lasts 50 ms and every fourth one writes a connection record, so that log gets
        // one every 200 ms and the access log the three turns in between.
        if (i % 4 == 0) {
          tv::model::ActiveLogOf<tv::model::Program::kGateway> r;
          r.AccountName = AccountName(1);
          r.Status = 1;
          r.CreateTime = Time::Now();
          d = ToDoc(r);
        } else {
          tv::model::AccessLog r;
          r.SrcIp = "198.51.100.1";
          r.DstIp = "203.0.113.1";
          r.CreateTime = Time::Now();
          d = ToDoc(r);
        }
        bson_error_t e;
        bool ok = mongoc_collection_insert_one(i % 4 == 0 ? active : access, d, nullptr, nullptr, &e);
        bson_destroy(d);
        if (!ok) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      mongoc_collection_destroy(access);
      mongoc_collection_destroy(active);
      mongoc_client_destroy(own);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::vector<RouteCost> costs;
  for (const Route& route : routes) {
    RouteCost c;
    // Round 0 is the first call, reported separately because nothing has been loaded for this
    // route yet. The best is taken from rounds 1 to rounds, so the default of 5 makes 6 calls.
    for (int i = 0; i <= rounds && c.failure.empty(); ++i) {
      // Read just before the call so that the difference covers only its duration. It still
      // includes whatever else the two processes do in that time, such as the inserts of --writes.
      const double store_cpu = CpuSeconds(store_pid), program_cpu = CpuSeconds(program.pid());
      const double took = call(route.path, c.failure);
      if (took < 0) break;
      if (i == 0) {
        c.first = took;
        c.first_store_cpu = CpuSeconds(store_pid) - store_cpu;
        c.first_program_cpu = CpuSeconds(program.pid()) - program_cpu;
        continue;
      }
      if (took < c.best) {
        c.best = took;
        c.store_cpu = CpuSeconds(store_pid) - store_cpu;
        c.program_cpu = CpuSeconds(program.pid()) - program_cpu;
      }
    }
    if (!c.failure.empty())
      std::printf("%-34s failed: %s\n", route.what, c.failure.c_str());
    else
      std::printf("%-34s first %6.3f s (CPU %.2f + %.2f s), best of %d %6.3f s (CPU %.2f + %.2f s)\n", route.what,
                  c.first, c.first_store_cpu, c.first_program_cpu, rounds, c.best, c.store_cpu, c.program_cpu);
    std::fflush(stdout);
    costs.push_back(c);
  }
  // The writer refers to locals of this function and to the store, so it is joined before anything
  // is stopped.
  done = true;
  if (writer.joinable()) writer.join();
  double load[3] = {0, 0, 0};
  // Printed so that a reader can tell whether other work on the machine slowed the times above.
  if (getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  program.Stop();
  for (const RouteCost& c : costs)
    if (!c.failure.empty()) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: docstore-deployment-bench fill DIR [--scale F] [--full-connection-log] | measure DIR "
                 "[--pages-only] | routes DIR [--rounds N] [--writes] [--admin PATH]\n");
    return 1;
  }
  std::string mode = argv[1], dir = argv[2];
  double scale = 1;
  bool pages_only = false, full_connection_log = false, writes = false;
  int rounds = 5;
  // The default is this build's program. env changes into the work folder before running it, so a
  // path given with --admin should be absolute.
  std::string admin = std::string(TV_BINARY_DIR) + "/bin/tarnvale-admin-api";
  for (int i = 3; i < argc; ++i) {
    // The value is not skipped afterwards; the next turn looks at it as an option, matches none
    // and moves on. Options that are not known are ignored in the same way.
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) scale = std::stod(argv[i + 1]);
    if (std::strcmp(argv[i], "--pages-only") == 0) pages_only = true;
    if (std::strcmp(argv[i], "--full-connection-log") == 0) full_connection_log = true;
    if (std::strcmp(argv[i], "--writes") == 0) writes = true;
    // Text that is not a number gives 0 from atoi and is raised to 1, so there is always a round
    // for the best to come from.
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--admin") == 0 && i + 1 < argc) admin = argv[i + 1];
  }
  // Has to run before the first client is made, and mongoc_cleanup after the last one is gone,
  // which is why both stand around the call of the mode.
  mongoc_init();
  int rc = mode == "fill"      ? Fill(dir, scale, full_connection_log ? 1 : scale)
           : mode == "measure" ? Measure(dir, pages_only)
           : mode == "routes"  ? Routes(dir, rounds, admin, writes)
                               : 1;
  mongoc_cleanup();
  return rc;
}
