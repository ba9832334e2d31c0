// What a read costs by what it reads, not by what it asks: a find with a
// small limit that must scan gives the reserved reader back at once, so a
// login's lookup beside many such scans waits for none of them; and a deep
// page with the console's empty patterns skips inside the index as the same
// page without them does.
#include "docstore/server/tests/mongo_test_client.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;
using Clock = std::chrono::steady_clock;

// Access-record-like documents, _id i, newest last, in batches of one
// command each; every field the console filters on is a string.
void FillLog(const TestClient& client, int n) {
  constexpr int kBatch = 20000;
  ASSERT_TRUE(client
                  .Command("db", R"({"createIndexes": "log", "indexes": [
                    {"key": {"createTime": -1}, "name": "Index_CreateTime"}]})")
                  .ok);
  for (int start = 0; start < n; start += kBatch) {
    bson_t cmd, docs;
    bson_init(&cmd);
    bson_append_utf8(&cmd, "insert", -1, "log", -1);
    bson_append_array_begin(&cmd, "documents", -1, &docs);
    for (int i = start; i < std::min(n, start + kBatch); ++i) {
      char key[16], account[16], info[32];
      std::snprintf(key, sizeof key, "%d", i - start);
      std::snprintf(account, sizeof account, "a%d", i % 500);
      std::snprintf(info, sizeof info, "entry %d", i);
      bson_t doc;
      bson_append_document_begin(&docs, key, -1, &doc);
      bson_append_int32(&doc, "_id", 3, i);
      bson_append_utf8(&doc, "accountId", -1, account, -1);
      bson_append_utf8(&doc, "srcIp", -1, "198.51.100.7", -1);
      bson_append_utf8(&doc, "info", -1, info, -1);
      bson_append_date_time(&doc, "createTime", -1, 1'700'000'000'000 + int64_t{i} * 1000);
      bson_append_document_end(&docs, &doc);
    }
    bson_append_array_end(&cmd, &docs);
    auto r = client.Command("db", &cmd);
    bson_destroy(&cmd);
    ASSERT_TRUE(r.ok) << r.message;
  }
}

// The median time of `runs` calls of f, in milliseconds.
template <class F>
double MedianMs(int runs, F f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A find that looks short and turns out long answers in full, through its
// cursor's later batches too (read without the bound of the first).
TEST(ShortReads, AFindThatReadsMoreThanAShortReadMayAnswersInFull) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  TestClient client((*server)->Url());
  FillLog(client, 5000);
  const char* one_in_50 = R"({"info": {"$regex": "[05]0$"}})";
  struct Case {
    const char* filter;
    const char* opts;
    size_t found;
  } cases[] = {
      // The oldest records, after a walk over every newer one.
      {R"({"info": {"$regex": "^entry [0-4]$"}})", R"({"limit": 20, "sort": {"createTime": -1}})", 5},
      // 99 matches (50, 100, ... 4950): all 5 000 documents read, 10 a batch.
      {one_in_50, R"({"limit": 100, "batchSize": 10})", 99},
      {one_in_50, R"({"limit": 100, "batchSize": 0})", 99},
      {one_in_50, R"({"limit": -100})", 99},
      {R"({"info": {"$regex": "x"}})", R"({"limit": 100, "sort": {"info": 1}})", 0},
      {R"({"_id": 4999})", R"({})", 1},
  };
  for (const auto& c : cases) {
    std::string error;
    auto found = client.Find("db", "log", c.filter, c.opts, &error);
    EXPECT_EQ(found.size(), c.found) << c.filter << " " << c.opts << " " << error;
    EXPECT_EQ(error, "") << c.filter << " " << c.opts;
  }
}

TEST(ShortReads, ALoginLookupBesideEightPatternScansWaitsForNoneOfThem) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  TestClient client((*server)->Url());
  FillLog(client, 300000);
  ASSERT_TRUE(client
                  .Command("db", R"({"createIndexes": "accounts", "indexes": [
                    {"key": {"name": 1}, "name": "Index_Name", "unique": true}]})")
                  .ok);
  std::string accounts;
  for (int i = 0; i < 500; ++i) accounts += (i ? "," : "") + std::string(R"({"name": "user)") + std::to_string(i) + "\"}";
  ASSERT_TRUE(client.Command("db", R"({"insert": "accounts", "documents": [)" + accounts + "]}").ok);

  int lookup = 0;
  auto login = [&] {
    auto found = client.Find("db", "accounts", R"({"name": "user)" + std::to_string(lookup++ % 500) + "\"}",
                             R"({"limit": 1})");
    EXPECT_EQ(found.size(), 1u);
  };
  double alone = MedianMs(21, login);

  // The console's filtered log page: 20 rows, newest first, over a pattern
  // no record matches.
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::vector<std::thread> scanners;
  for (int t = 0; t < 8; ++t) {
    scanners.emplace_back([&, url = (*server)->Url()] {
      TestClient scanner(url);
      while (!stop) {
        auto page = scanner.Find("db", "log", R"({"info": {"$regex": "no such entry", "$options": "i"}})",
                                 R"({"limit": 20, "sort": {"createTime": -1}})");
        EXPECT_TRUE(page.empty());
        ++scans;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double beside = MedianMs(21, login);
  int scans_during = scans;
  stop = true;
  for (auto& th : scanners) th.join();
  std::printf("login lookup alone %.2f ms, beside 8 scans %.2f ms (%.1fx); scans finished meanwhile: %d\n", alone,
              beside, beside / alone, scans_during);
  EXPECT_LE(beside, std::max(10 * alone, 5.0)) << "alone " << alone << " ms";
}

TEST(ShortReads, ADeepPageWithTheConsolesEmptyPatternsSkipsInsideTheIndex) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  TestClient client((*server)->Url());
  FillLog(client, 300000);
  const char* page = R"({"sort": {"createTime": -1}, "skip": 250000, "limit": 20})";
  const char* patterns = R"({"accountId": {"$regex": "", "$options": "i"}, "srcIp": {"$regex": "", "$options": "i"},
                             "info": {"$regex": "", "$options": "i"}})";
  std::string plain_ids, pattern_ids;
  double plain = MedianMs(5, [&] { plain_ids = Ids(client.Find("db", "log", "{}", page)); });
  double with_patterns = MedianMs(5, [&] { pattern_ids = Ids(client.Find("db", "log", patterns, page)); });
  std::printf("page at skip 250000: %.2f ms, with the empty patterns %.2f ms (%.1fx)\n", plain, with_patterns,
              with_patterns / plain);
  EXPECT_EQ(pattern_ids, plain_ids);
  EXPECT_EQ(plain_ids.substr(0, 6), "49999 ");
  EXPECT_LE(with_patterns, std::max(3 * plain, 20.0));
}

}  // namespace
}  // namespace docstore::testing
