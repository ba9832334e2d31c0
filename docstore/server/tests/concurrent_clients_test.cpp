// Many libmongoc clients at once: every write lands once, every read sees
// whole documents, and a unique index admits each key exactly once.
#include "docstore/server/tests/mongo_test_client.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;

// Eight writers insert 150 documents apiece into one collection and read it back in between, so
// reads overlap with the writes of other threads.
TEST(ConcurrentClients, InsertsAndReadsFromManyThreadsAllSucceed) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  constexpr int kThreads = 8, kDocs = 150;
  std::atomic<int> failures{0}, torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the shared
    // counters are captured by reference and are atomic. A client is made inside the thread, since
    // a libmongoc client must not be used by two threads at once.
    threads.emplace_back([&, t, url = (*server)->Url()] {
      TestClient client(url);
      // One letter fills the payload, 'a' for thread 0 up to 'h' for thread 7, so a reader can
      // check a document without knowing who wrote it.
      std::string payload(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kDocs; ++i) {
        auto r = client.InsertOne("tarnvale", "VPN_ActiveLog",
                                  R"({"thread": )" + std::to_string(t) + R"(, "i": )" + std::to_string(i) +
                                      R"(, "payload": ")" + payload + R"("})");
        if (!r.ok) ++failures;
        if (i % 25 == 0) {
          // Readers must never see a document half written.
          for (const std::string& doc : client.Find("tarnvale", "VPN_ActiveLog", "{}", R"({"limit": 50})")) {
            // From the start of "payload", 12 characters skip the name, its closing quote, the
            // spaced colon and the opening quote, landing on the first letter of the value. A
            // whole document holds 2000 of that letter in a row.
            if (doc.find(std::string(2000, doc[doc.find("payload") + 12])) == std::string::npos) ++torn;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  TestClient client((*server)->Url());
  EXPECT_EQ(client.Count("tarnvale", "VPN_ActiveLog", "{}"), kThreads * kDocs);
  for (int t = 0; t < kThreads; ++t) {
    // The total of 1200 could hide one lost write and one doubled write; 150 per thread narrows
    // that down.
    EXPECT_EQ(client.Count("tarnvale", "VPN_ActiveLog", R"({"thread": )" + std::to_string(t) + "}"), kDocs) << t;
  }
}

// Six threads insert the same 60 addresses in the same order, so that they compete for a key at
// about the same time.
TEST(ConcurrentClients, UniqueIndexAdmitsEachKeyOnceUnderRaces) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  TestClient setup((*server)->Url());
  ASSERT_TRUE(setup
                  .Command("tarnvale", R"({"createIndexes": "VPN_IpMap", "indexes": [
                    {"key": {"ipAddr": 1}, "name": "Index_IpAddr", "unique": true}]})")
                  .ok);
  constexpr int kThreads = 6, kKeys = 60;
  std::atomic<int> won{0}, duplicates{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, url = (*server)->Url()] {
      TestClient client(url);
      for (int k = 0; k < kKeys; ++k) {
        auto r = client.InsertOne("tarnvale", "VPN_IpMap", R"({"ipAddr": "10.0.0.)" + std::to_string(k) + R"("})");
        if (r.ok) ++won;
        else if (r.code == 11000) ++duplicates;
        else ++other;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(won, kKeys);
  // Of 360 attempts, 60 win and the other 5 x 60 = 300 must be refused as duplicates. A nonzero
  // "other" would mean that a race showed up as some different error.
  EXPECT_EQ(duplicates, (kThreads - 1) * kKeys);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(setup.Count("tarnvale", "VPN_IpMap", "{}"), kKeys);
}

}  // namespace
}  // namespace docstore::testing
