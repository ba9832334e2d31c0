// docstore-bench: the console's list shapes over access-log collections of
// 10 000, 100 000 and 1 000 000 documents carrying the gateway's indexes:
// the first page (limit 10, newest first by createTime), a deep page (skip
// 1000), a filtered page and the count, with the ratio 1 000 000 / 10 000 of
// each (aim: first page and count flat, at most 2x), and the insert rate in
// batches of 100.
//
// With --removals it instead removes the older half of collections of
// 10 000 and 80 000 records (5 000 and 40 000 removed, as the retention job
// does), while another client inserts single records into another
// collection, and prints each removal's time, the worst wait of those
// inserts, and the server's resident memory before and after.
//
//   docstore-bench [--uri mongodb://host:port/] [--quick] [--removals]
//   (default: starts its own docstore; --quick: 2 000 / 20 000 / 100 000)
#include "lib/testkit/docstore_process.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/bson/plain_types.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fractional seconds from `since` until now. The steady clock cannot jump when the system time is
// adjusted, so an interval is never negative.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The gateway's indexes on VPN_AccessLog.
bool CreateIndexes(mongoc_collection_t* coll) {
  const char* name = mongoc_collection_get_name(coll);
  // Both callers send this before they insert, so insert times include keeping the four indexes up
  // to date. A key of 1 is ascending and -1 descending; createTime is descending to match the
  // newest-first sort in PageCost.
  bson_t* cmd = BCON_NEW("createIndexes", BCON_UTF8(name), "indexes", "[",
                         "{", "key", "{", "accountId", BCON_INT32(1), "}", "name", BCON_UTF8("Index_AccountId"), "}",
                         "{", "key", "{", "srcIp", BCON_INT32(1), "}", "name", BCON_UTF8("Index_SrcIp"), "}",
                         "{", "key", "{", "dstIp", BCON_INT32(1), "}", "name", BCON_UTF8("Index_DstIp"), "}",
                         "{", "key", "{", "createTime", BCON_INT32(-1), "}", "name", BCON_UTF8("Index_CreateTime"), "}",
                         "]");
  bson_error_t err;
  bool ok = mongoc_collection_write_command_with_opts(coll, cmd, nullptr, nullptr, &err);
  // The command is freed before ok is tested, so both outcomes release it; err carries its message
  // in its own array and stays readable.
  bson_destroy(cmd);
  if (!ok) std::fprintf(stderr, "createIndexes failed: %s\n", err.message);
  return ok;
}

// Access records as the gateway writes them; createTime grows with ties.
bool InsertRange(mongoc_collection_t* coll, int from, int to, double* seconds) {
  constexpr int kBatch = 100;
  // The clock also covers building the BSON, so the reported rate is that of the client and server
  // together.
  auto start = Clock::now();
  // The range is half open and the last batch may be short: from 0 to 250 gives batches of 100,
  // 100 and 50.
  for (int first = from; first < to; first += kBatch) {
    std::vector<tv::bson::Document*> docs;
    for (int i = first; i < std::min(to, first + kBatch); ++i) {
      char account[32], src[32], dst[32];
      // Accounts repeat every 50 records, so each owns 2 % of a collection: account-007 has
      // records 7, 57, 107 and so on, 200 of 10 000. Even the smallest quick collection holds 40,
      // enough to fill the filtered page of 10.
      std::snprintf(account, sizeof account, "account-%03d", i % 50);
      std::snprintf(src, sizeof src, "198.51.100.%d", i % 250);
      std::snprintf(dst, sizeof dst, "203.0.113.%d", (i / 7) % 250);
      // createTime advances 500 ms per record, so record 3 carries 1700000001500. RemoveHalf
      // computes its cutoff from the same base and step; change them together.
      docs.push_back(BCON_NEW("accountId", BCON_UTF8(account), "protocol", BCON_INT32(6), "srcIp", BCON_UTF8(src),
                              "srcPort", BCON_INT32(40000 + i % 20000), "dstIp", BCON_UTF8(dst), "dstPort",
                              BCON_INT32(443), "accessProto", BCON_INT32(3), "info", BCON_UTF8("portal.example.test"),
                              "createTime", BCON_DATE_TIME(1700000000000LL + int64_t(i) * 500)));
    }
    bson_error_t err;
    bool ok = mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs.data()), docs.size(), nullptr,
                                            nullptr, &err);
    // insert_many is synchronous and leaves ownership here, so the batch can be freed as soon as
    // it returns, before the result is looked at.
    for (auto* d : docs) bson_destroy(d);
    // A failure leaves *seconds unwritten, and the batches already sent stay in the collection.
    if (!ok) {
      std::fprintf(stderr, "insert failed: %s\n", err.message);
      return false;
    }
  }
  *seconds = Seconds(start);
  return true;
}

// Seconds for one page, the best of `rounds`; -1 when it failed or came back short.
double PageCost(mongoc_collection_t* coll, const char* filter_json, int64_t skip, int64_t limit, int rounds) {
  // A starting value above any real round. Keeping the minimum drops rounds that were slowed by
  // other work on the machine.
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    bson_error_t err;
    // A length of -1 tells libbson to measure the NUL-terminated text itself.
    bson_t* filter = bson_new_from_json(reinterpret_cast<const uint8_t*>(filter_json), -1, &err);
    bson_t* opts = BCON_NEW("sort", "{", "createTime", BCON_INT32(-1), "}", "skip", BCON_INT64(skip), "limit",
                            BCON_INT64(limit));
    // Filter and options are built before the clock starts, so the time is that of the query
    // alone.
    auto start = Clock::now();
    // This call only prepares the cursor; the first mongoc_cursor_next sends the query. The loop
    // that drains it therefore has to lie inside the timed stretch.
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc;
    int64_t n = 0;
    while (mongoc_cursor_next(cursor, &doc)) ++n;
    double s = Seconds(start);
    // mongoc_cursor_next returns false both at the end and on an error. Only this call tells them
    // apart, and it needs the cursor still alive.
    bool failed = mongoc_cursor_error(cursor, &err);
    mongoc_cursor_destroy(cursor);
    bson_destroy(filter);
    bson_destroy(opts);
    // A short page would be cheaper and make the figures look better, so it counts as a failure.
    // The collection needs at least skip + limit matches: 1010 for the deep page.
    if (failed || n != limit) {
      std::fprintf(stderr, "page failed (%lld documents): %s\n", static_cast<long long>(n), failed ? err.message : "");
      return -1;
    }
    best = std::min(best, s);
  }
  return best;
}

// Times a count over the whole collection and returns the best round in seconds, or -1 when a
// count is not `expected`.
double CountCost(mongoc_collection_t* coll, int64_t expected, int rounds) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    bson_t filter = BSON_INITIALIZER;
    bson_error_t err;
    auto start = Clock::now();
    int64_t n = mongoc_collection_count_documents(coll, &filter, nullptr, nullptr, nullptr, &err);
    double s = Seconds(start);
    bson_destroy(&filter);
    // count_documents returns -1 on failure, and `expected` is a collection size, so this one test
    // catches both errors and wrong totals. err is filled only on failure, hence the n < 0 test
    // before its message is printed.
    if (n != expected) {
      std::fprintf(stderr, "count gave %lld, not %lld: %s\n", static_cast<long long>(n),
                   static_cast<long long>(expected), n < 0 ? err.message : "");
      return -1;
    }
    best = std::min(best, s);
  }
  return best;
}

// Resident memory of a process in MiB, or -1.
double ResidentMiB(pid_t pid) {
  // main passes -1 when the server was given by --uri and its process is not known.
  if (pid <= 0) return -1;
  // The kernel gives the figure in kB. A line "VmRSS:   204800 kB" loses its six-character label,
  // stod skips the blanks and stops at the unit, and 204800 / 1024 gives 200 MiB.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  // Reached when the process is gone, since the file then does not open and the loop reads
  // nothing.
  return -1;
}

// Figures of one RemoveHalf run. The writer thread updates the two insert fields and the calling
// thread the other two, so the insert fields may be read only after the writer is joined.
struct Removal {
  int removed = 0;
  double seconds = 0;
  int64_t inserts = 0;          // single inserts served meanwhile
  double worst_insert = 0;      // their longest wait, seconds
};

// Removes the older half of a collection of 2 * n records by createTime, as
// the retention job does, while another client inserts one record at a time.
bool RemoveHalf(const std::string& uri, mongoc_client_t* client, int n, Removal* out) {
  std::string name = "removal_" + std::to_string(n);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "docstore_bench", name.c_str());
  bson_error_t err;
  // Clears what an interrupted run may have left; the result is ignored because the collection
  // usually does not exist.
  mongoc_collection_drop(coll, &err);
  double s = 0;
  if (!CreateIndexes(coll) || !InsertRange(coll, 0, 2 * n, &s)) return false;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // A mongoc client must not be used by two threads at once, so the writer opens its own.
    mongoc_client_t* other = mongoc_client_new(uri.c_str());
    mongoc_collection_t* beside = mongoc_client_get_collection(other, "docstore_bench", "removal_beside");
    while (!done.load()) {
      bson_t* doc = BCON_NEW("accountId", BCON_UTF8("account-beside"), "createTime", BCON_DATE_TIME(1700000000000LL));
      bson_error_t e;
      auto start = Clock::now();
      // The insert waits for the server's reply, so w is the delay a client sees while the removal
      // holds things up.
      bool ok = mongoc_collection_insert_one(beside, doc, nullptr, nullptr, &e);
      double w = Seconds(start);
      bson_destroy(doc);
      if (!ok) break;
      ++out->inserts;
      out->worst_insert = std::max(out->worst_insert, w);
    }
    mongoc_collection_drop(beside, nullptr);
    mongoc_collection_destroy(beside);
    mongoc_client_destroy(other);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer is under way
  // The cutoff is the createTime of record n, and $lt spares that record. For n = 5000 it is
  // 1700002500000: records 0 to 4999 go and 5000 to 9999 stay.
  bson_t* filter = BCON_NEW("createTime", "{", "$lt", BCON_DATE_TIME(1700000000000LL + int64_t(n) * 500), "}");
  bson_t reply;
  auto start = Clock::now();
  bool ok = mongoc_collection_delete_many(coll, filter, nullptr, &reply, &err);
  // Taken before the writer is stopped, so waiting for its last insert does not lengthen the
  // removal.
  out->seconds = Seconds(start);
  done = true;
  // The thread holds references to done, uri and out, so it must end before this function returns.
  writer.join();
  bson_iter_t it;
  if (ok && bson_iter_init_find(&it, &reply, "deletedCount")) out->removed = static_cast<int>(bson_iter_as_int64(&it));
  if (!ok) std::fprintf(stderr, "delete failed: %s\n", err.message);
  // libmongoc initialises the reply on failure too, so it is destroyed on both paths.
  bson_destroy(&reply);
  bson_destroy(filter);
  mongoc_collection_drop(coll, &err);
  mongoc_collection_destroy(coll);
  // A delete that succeeds but removes another number than n also fails the run, as its time per
  // record would not be comparable.
  return ok && out->removed == n;
}

// Runs both removals and judges them. Returns 0 within the aims, 2 outside them and 1 when a
// removal failed; main passes this on as the exit status.
int RunRemovals(const std::string& uri, pid_t server_pid) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  double rss_before = ResidentMiB(server_pid);
  std::vector<Removal> rows;
  // The smaller run must come first: the ratio below takes rows[0] as the base and rows[1] as the
  // larger.
  for (int n : {5000, 40000}) {
    Removal r;
    if (!RemoveHalf(uri, client, n, &r)) {
      std::fprintf(stderr, "docstore-bench: the removal of %d records failed\n", n);
      return 1;
    }
    rows.push_back(r);
    std::printf("removing %6d of %6d records: %8.3f s (%.0f records/s); %lld single inserts beside it, the "
                "longest waited %.3f s\n",
                r.removed, 2 * r.removed, r.seconds, r.removed / r.seconds, static_cast<long long>(r.inserts),
                r.worst_insert);
    // Shows the first result before the longer second run starts, even when output goes to a pipe.
    std::fflush(stdout);
  }
  double rss_after = ResidentMiB(server_pid);
  // Cost per record, so work that grows linearly gives 1x. For example 0.5 s for 5 000 is 0.1 ms
  // each and 6 s for 40 000 is 0.15 ms each: 1.5x.
  double ratio = (rows[1].seconds / rows[1].removed) / (rows[0].seconds / rows[0].removed);
  std::printf("time per record, 40 000 / 5 000: %.2fx (aim: at most 2x); longest insert wait beside the larger: "
              "%.3f s (aim: under 1 s)\n",
              ratio, rows[1].worst_insert);
  if (rss_before >= 0) std::printf("docstore resident memory: %.0f MiB before, %.0f MiB after\n", rss_before, rss_after);
  bool ok = ratio <= 2 && rows[1].worst_insert < 1;
  std::printf("%s\n", ok ? "ok" : "OUTSIDE THE AIMS");
  mongoc_client_destroy(client);
  return ok ? 0 : 2;
}

}  // namespace

// Fills and measures the collections, or hands over to RunRemovals. Exit status 0 means the aims
// were met, 2 that they were missed and 1 that a step failed. Unknown arguments are ignored.
int main(int argc, char** argv) {
  std::string uri;
  bool quick = false, removals = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--uri") == 0 && i + 1 < argc) uri = argv[++i];
    else if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (std::strcmp(argv[i], "--removals") == 0) removals = true;
  }
  // Stays null when --uri is given. Otherwise it is held until main returns, after the clients
  // below are done with the server.
  std::unique_ptr<tv::testkit::DocstoreProcess> server;
  if (uri.empty()) {
    auto started = tv::testkit::DocstoreProcess::Start();
    if (!started) {
      std::fprintf(stderr, "docstore-bench: %s\n", started.error().c_str());
      return 1;
    }
    server = std::move(*started);
    uri = server->Url();
  }
  // Must come before the first client is created; mongoc_cleanup is its counterpart and comes
  // last.
  mongoc_init();
  if (removals) {
    int rc = RunRemovals(uri, server ? server->Pid() : -1);
    mongoc_cleanup();
    return rc;
  }
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  // Kept in ascending order, because the ratios compare the last size with the first: 100 times
  // the documents, or 50 times with --quick.
  const std::vector<int> sizes = quick ? std::vector<int>{2000, 20000, 100000} : std::vector<int>{10000, 100000, 1000000};
  std::vector<mongoc_collection_t*> colls;
  double insert_seconds = 0;
  int inserted = 0;
  for (int size : sizes) {
    std::string name = "access_" + std::to_string(size);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "docstore_bench", name.c_str());
    bson_error_t err;
    mongoc_collection_drop(coll, &err);
    if (!CreateIndexes(coll)) return 1;
    double s = 0;
    if (!InsertRange(coll, 0, size, &s)) return 1;
    // Time and documents add up over all sizes, so the rate is an average dominated by the largest
    // collection.
    insert_seconds += s;
    inserted += size;
    colls.push_back(coll);
  }
  constexpr int kRounds = 15;
  struct Row {
    double first = 0, deep = 0, filtered = 0, count = 0;
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Row r;
    r.first = PageCost(colls[i], "{}", 0, 10, kRounds);
    r.deep = PageCost(colls[i], "{}", 1000, 10, kRounds);
    r.filtered = PageCost(colls[i], R"({"accountId": "account-007"})", 0, 10, kRounds);
    r.count = CountCost(colls[i], sizes[i], kRounds);
    // -1 marks a failed measurement and would otherwise pass as an excellent time.
    if (r.first < 0 || r.deep < 0 || r.filtered < 0 || r.count < 0) return 1;
    rows.push_back(r);
  }
  double insert_rate = inserted / insert_seconds;
  std::printf("inserts with the gateway's 4 indexes: %.0f documents/s (batches of 100; aim >= 20000)\n", insert_rate);
  std::printf("%-12s %12s %12s %16s %12s\n", "documents", "first page", "skip 1000", "account's page", "count");
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::printf("%-12d %9.3f ms %9.3f ms %13.3f ms %9.3f ms\n", sizes[i], rows[i].first * 1e3, rows[i].deep * 1e3,
                rows[i].filtered * 1e3, rows[i].count * 1e3);
  }
  const Row& small = rows.front();
  const Row& large = rows.back();
  auto ratio = [](double a, double b) { return a / b; };
  // With a first page of 0.6 ms on the smallest and 0.9 ms on the largest collection the ratio is
  // 1.5x, within the aim.
  double first_ratio = ratio(large.first, small.first), count_ratio = ratio(large.count, small.count);
  std::printf("ratio %d / %d: first page %.2fx, skip 1000 %.2fx, account's page %.2fx, count %.2fx (aim: first page "
              "and count at most 2x)\n",
              sizes.back(), sizes.front(), first_ratio, ratio(large.deep, small.deep),
              ratio(large.filtered, small.filtered), count_ratio);
  // A ratio alone would accept pages that are equally slow at every size, so the slowest first
  // page must also stay under 5 ms.
  double slowest_first = 0;
  for (const Row& r : rows) slowest_first = std::max(slowest_first, r.first);
  // The deep and the filtered page are printed for information and do not affect the verdict.
  bool ok = first_ratio <= 2 && count_ratio <= 2 && slowest_first < 0.005 && insert_rate >= 20000;
  std::printf("%s\n", ok ? "ok" : "OUTSIDE THE AIMS");
  for (auto* coll : colls) {
    bson_error_t err;
    mongoc_collection_drop(coll, &err);
    mongoc_collection_destroy(coll);
  }
  mongoc_client_destroy(client);
  mongoc_cleanup();
  return ok ? 0 : 2;
}
