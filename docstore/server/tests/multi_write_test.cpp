// Multi-document updates and deletes: like MongoDB's, they are not atomic.
// A failure part-way keeps what was done and the reply counts it; a large
// one lets other clients' writes in while it runs.
#include "docstore/server/tests/mongo_test_client.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;

// Looks only at the top level of the reply. A missing field gives -1, which differs from a count
// of 0.
int64_t IntOf(const bson_t* reply, const char* field) {
  bson_iter_t it;
  return bson_iter_init_find(&it, reply, field) ? bson_iter_as_int64(&it) : -1;
}

// The codes of a reply's writeErrors, by statement index.
std::vector<std::pair<int64_t, int64_t>> WriteErrors(const bson_t* reply) {
  std::vector<std::pair<int64_t, int64_t>> out;
  bson_iter_t it, arr;
  // A reply without writeErrors had no failed statement and gives an empty list.
  if (!bson_iter_init_find(&it, reply, "writeErrors") || !bson_iter_recurse(&it, &arr)) return out;
  while (bson_iter_next(&arr)) {
    bson_iter_t e;
    bson_iter_recurse(&arr, &e);
    int64_t index = -1, code = -1;
    // Picks fields by name, so their order in the entry does not matter; one that is absent stays
    // -1.
    while (bson_iter_next(&e)) {
      if (std::string(bson_iter_key(&e)) == "index") index = bson_iter_as_int64(&e);
      if (std::string(bson_iter_key(&e)) == "code") code = bson_iter_as_int64(&e);
    }
    out.emplace_back(index, code);
  }
  return out;
}

// Each test starts its own server, so both can choose collection names freely. client_ is declared
// after server_ and is therefore destroyed before it.
class MultiWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DocstoreProcess::Start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    client_ = std::make_unique<TestClient>(server_->Url());
  }

  // docs records {_id: i, g: i % 2, k: i, tag: "t<i>"} in inserts of 1000.
  void Fill(const std::string& coll, int docs) {
    // Splits the load so that no single insert command grows with the total: 20000 documents go in
    // as 20 commands, 10 as one short one.
    for (int first = 0; first < docs; first += 1000) {
      std::string list;
      for (int i = first; i < std::min(docs, first + 1000); ++i) {
        if (!list.empty()) list += ",";
        list += R"({"_id": )" + std::to_string(i) + R"(, "g": )" + std::to_string(i % 2) + R"(, "k": )" +
                std::to_string(i) + R"(, "tag": "t)" + std::to_string(i) + R"("})";
      }
      auto r = client_->Command("tarnvale", R"({"insert": ")" + coll + R"(", "documents": [)" + list + "]}");
      ASSERT_TRUE(r.ok) << r.message;
    }
  }

  std::unique_ptr<DocstoreProcess> server_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(MultiWrite, UpdateStoppedPartWayKeepsWhatItDidAndSaysHowMany) {
  // The unique index on tag is what makes a multi-update fail part-way. Fill's tags "t0" to "t9"
  // are distinct, so the collision comes only from the update.
  ASSERT_TRUE(client_->Command("tarnvale", R"({"createIndexes": "c", "indexes": [
                  {"key": {"tag": 1}, "name": "tag_1", "unique": true}]})").ok);
  Fill("c", 10);
  // The first document of g 0 takes the tag; the second cannot.
  auto r = client_->Command("tarnvale", R"({"update": "c", "updates": [
                {"q": {"g": 0}, "u": {"$set": {"tag": "shared"}}, "multi": true}]})");
  // The command itself succeeds although its statement failed; the failure is reported in
  // writeErrors with index 0 and the duplicate key code 11000.
  ASSERT_TRUE(r.ok) << r.message;
  // Five documents have g 0. One was changed before the next collided, and that one is neither
  // undone nor left out of the count.
  EXPECT_EQ(IntOf(r.reply.get(), "n"), 1) << ToJson(r.reply.get());
  EXPECT_EQ(IntOf(r.reply.get(), "nModified"), 1) << ToJson(r.reply.get());
  EXPECT_EQ(WriteErrors(r.reply.get()), (std::vector<std::pair<int64_t, int64_t>>{{0, 11000}}));
  EXPECT_EQ(client_->Count("tarnvale", "c", R"({"tag": "shared"})"), 1);

  // Unordered: the statements after a failed one still run, each counted.
  r = client_->Command("tarnvale", R"({"update": "c", "ordered": false, "updates": [
                {"q": {"g": 1}, "u": {"$set": {"tag": "shared"}}, "multi": true},
                {"q": {"g": 1}, "u": {"$inc": {"k": 100}}, "multi": true}]})");
  ASSERT_TRUE(r.ok) << r.message;
  // The first statement changes nothing, because a g 0 document already holds the tag. The second
  // raises k of 1, 3, 5, 7 and 9 to 101 through 109, so n is 0 + 5.
  EXPECT_EQ(IntOf(r.reply.get(), "n"), 5) << ToJson(r.reply.get());
  EXPECT_EQ(IntOf(r.reply.get(), "nModified"), 5) << ToJson(r.reply.get());
  EXPECT_EQ(WriteErrors(r.reply.get()), (std::vector<std::pair<int64_t, int64_t>>{{0, 11000}}));
  EXPECT_EQ(client_->Count("tarnvale", "c", R"({"k": {"$gte": 100}})"), 5);

  // A limit of 0 removes every match. The first statement takes the five g 0 documents, the second
  // fails on its unknown operator, and the third takes the five whose k was raised, giving n = 10
  // with one error.
  r = client_->Command("tarnvale", R"({"delete": "c", "ordered": false, "deletes": [
                {"q": {"g": 0}, "limit": 0}, {"q": {"$bad": 1}, "limit": 0}, {"q": {"k": {"$gte": 100}}, "limit": 0}]})");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(IntOf(r.reply.get(), "n"), 10) << ToJson(r.reply.get());
  EXPECT_EQ(WriteErrors(r.reply.get()).size(), 1u);
  EXPECT_EQ(client_->Count("tarnvale", "c", "{}"), 0);
}

TEST_F(MultiWrite, LargeRemovalLetsOtherClientsWriteMeanwhile) {
  // Two further indexes give the removal more work per document, so it runs long enough for other
  // writes to meet it.
  ASSERT_TRUE(client_->Command("tarnvale", R"({"createIndexes": "log", "indexes": [
                  {"key": {"k": -1}, "name": "k_-1"}, {"key": {"tag": 1}, "name": "tag_1"}]})").ok);
  constexpr int kDocs = 20000;
  Fill("log", kDocs);
  std::atomic<bool> removed{false};
  // Stays -1 if the delete fails, so the comparison with kDocs fails as well. The remover writes
  // it and the test reads it after join.
  int64_t n = -1;
  // Uses a client of its own because a driver client is not for concurrent use. Every g is 0 or 1,
  // so the filter matches all documents.
  std::thread remover([&] {
    TestClient own(server_->Url());
    auto r = own.Command("tarnvale", R"({"delete": "log", "deletes": [{"q": {"g": {"$gte": 0}}, "limit": 0}]})");
    if (r.ok) n = IntOf(r.reply.get(), "n");
    removed = true;
  });
  // A head start, so that the removal is likely under way before the first insert is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TestClient other(server_->Url());
  int meanwhile = 0, inserted = 0;
  while (!removed) {
    auto r = other.InsertOne("tarnvale", "beside", R"({"i": )" + std::to_string(inserted) + "}");
    ASSERT_TRUE(r.ok) << r.message;
    ++inserted;
    // Counts only inserts that returned while the delete was still unanswered. If the removal
    // blocked everything, one insert might slip in before it began, but the next would wait until
    // the end; that is why at least two are required.
    if (!removed) ++meanwhile;
  }
  remover.join();
  EXPECT_EQ(n, kDocs);
  EXPECT_EQ(client_->Count("tarnvale", "log", "{}"), 0);
  EXPECT_EQ(client_->Count("tarnvale", "beside", "{}"), inserted);
  // Writes queued behind the removal waited for a part of it, not the whole.
  EXPECT_GE(meanwhile, 2);
}

}  // namespace
}  // namespace docstore::testing
