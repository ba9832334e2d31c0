// Acknowledged writes must survive kill -9 of the server, and unique indexes
// must still hold after the restart.
#include "docstore/server/tests/mongo_test_client.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;

// Two kinds of data meet the kill: a settled set of inserts, updates and a delete, and a stream of
// inserts still running. Both are checked after the restart, then the indexes.
TEST(Durability, AcknowledgedWritesSurviveKill9AndUniqueIndexesHold) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  {
    TestClient client((*server)->Url());
    ASSERT_TRUE(client
                    .Command("tarnvale", R"({"createIndexes": "Identity_Account", "indexes": [
                      {"key": {"name": 1}, "name": "Index_Name", "unique": true},
                      {"key": {"createTime": -1}, "name": "Index_CreateTime"}]})")
                    .ok);
    // Users 0 to 49 get createTime 0 to 49 and status 1, so a range on createTime selects a known
    // number of them.
    for (int i = 0; i < 50; ++i) {
      auto r = client.InsertOne("tarnvale", "Identity_Account",
                                R"({"name": "user)" + std::to_string(i) + R"(", "status": 1, "createTime": )" +
                                    std::to_string(i) + "}");
      ASSERT_TRUE(r.ok) << r.message;
    }
    // The first update changes createTime 0 to 19, which is 20 documents, user7 among them; the
    // second then adds a phone to user7. The third matches nothing, so it inserts a document with
    // the name from its filter and status 3.
    auto update = client.Command("tarnvale", R"({"update": "Identity_Account", "updates": [
        {"q": {"status": 1, "createTime": {"$lt": 20}}, "u": {"$set": {"status": 2}}, "multi": true},
        {"q": {"name": "user7"}, "u": {"$set": {"phone": "555"}}},
        {"q": {"name": "fresh"}, "u": {"$setOnInsert": {"status": 3}}, "upsert": true}]})");
    ASSERT_TRUE(update.ok) << update.message;
    auto removed = client.Command("tarnvale", R"({"delete": "Identity_Account", "deletes": [
        {"q": {"name": "user49"}, "limit": 1}]})");
    ASSERT_TRUE(removed.ok) << removed.message;
  }

  // A writer keeps inserting one document at a time while the server is killed;
  // every insert it saw acknowledged must be there afterwards.
  std::atomic<int> acknowledged{0};
  // The loop has no end of its own: the first failed insert, expected once the server is killed,
  // ends the thread. The counter moves only after a successful reply, so it never runs ahead of
  // what was acknowledged.
  std::thread writer([&, url = (*server)->Url()] {
    TestClient client(url);
    for (int i = 0;; ++i) {
      auto r = client.InsertOne("tarnvale", "VPN_AccessLog", R"({"seq": )" + std::to_string(i) + "}");
      if (!r.ok) return;
      acknowledged = i + 1;
    }
  });
  while (acknowledged < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (*server)->Kill();
  // The join must follow the kill, or it would wait on a writer that is still succeeding. It must
  // also precede the restart, or the writer could reach the new server and go on inserting.
  writer.join();

  auto restarted = (*server)->Restart();
  ASSERT_TRUE(restarted) << restarted.error();
  TestClient client((*server)->Url());
  // More than the acknowledged count is allowed: an insert may have become durable just before the
  // kill while its reply was lost. With 200 acknowledged, 201 documents are also right.
  EXPECT_GE(client.Count("tarnvale", "VPN_AccessLog", "{}"), acknowledged.load());
  // First, middle and last are sampled, 0, 100 and 199 for a count of 200. The last one matters
  // most, being the closest to the kill.
  for (int seq : {0, acknowledged.load() / 2, acknowledged.load() - 1}) {
    EXPECT_EQ(client.Count("tarnvale", "VPN_AccessLog", R"({"seq": )" + std::to_string(seq) + "}"), 1) << seq;
  }

  // Status 1 leaves 29: of the 50 inserted, 20 moved to status 2 and user49 was deleted.
  struct Expect {
    const char* filter;
    int64_t count;
  } expectations[] = {
      {R"({})", 50},                                  // 50 inserted, one removed, one upserted
      {R"({"status": 2})", 20},                       // the multi update
      {R"({"status": 1})", 29},
      {R"({"name": "user7", "phone": "555"})", 1},    // the single update
      {R"({"name": "fresh", "status": 3})", 1},       // the upsert
      {R"({"name": "user49"})", 0},                   // the delete
  };
  for (const auto& e : expectations) {
    EXPECT_EQ(client.Count("tarnvale", "Identity_Account", e.filter), e.count) << e.filter;
  }

  // user3 was stored before the kill, so the refusal shows that the unique index still covers the
  // old documents and not just new ones.
  auto dup = client.InsertOne("tarnvale", "Identity_Account", R"({"name": "user3"})");
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.code, 11000u);
  EXPECT_NE(dup.message.find("index: Index_Name dup key: { name: \"user3\" }"), std::string::npos) << dup.message;

  auto indexes = client.Command("tarnvale", R"({"listIndexes": "Identity_Account"})");
  ASSERT_TRUE(indexes.ok);
  std::string listed = ToJson(indexes.reply.get());
  // The text is matched exactly, so it depends on the spacing ToJson writes and on the order of
  // the fields key, name and unique in the reply.
  EXPECT_NE(listed.find(R"("key" : { "name" : 1 }, "name" : "Index_Name", "unique" : true)"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"("key" : { "createTime" : -1 }, "name" : "Index_CreateTime")"), std::string::npos)
      << listed;
}

}  // namespace
}  // namespace docstore::testing
