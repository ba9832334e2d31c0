// Read-only views: reads run the view's pipeline over its source, writes and
// index commands are refused, and the definition survives a restart.
#include "docstore/server/tests/mongo_test_client.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;

// The restart sits between creating the view and the first read, so the expectations after it rest
// on a definition loaded again, not on one still held in memory.
TEST(Views, ReadThroughThePipelineAndRefuseWrites) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  {
    // The inner scope destroys this client before the restart; the second one asks the server for
    // its URL again.
    TestClient client((*server)->Url());
    ASSERT_TRUE(client.Command("db", R"({"insert": "logs", "documents": [
        {"_id": 1, "level": "error", "n": 3}, {"_id": 2, "level": "info", "n": 1},
        {"_id": 3, "level": "error", "n": 2}]})").ok);
    // Over the three logs this keeps _id 1 and 3 and drops level, which leaves only _id and n to
    // be read.
    auto created = client.Command("db", R"({"create": "errors", "viewOn": "logs",
        "pipeline": [{"$match": {"level": "error"}}, {"$project": {"level": 0}}]})");
    ASSERT_TRUE(created.ok) << created.message;
  }
  ASSERT_TRUE((*server)->Restart());
  TestClient client((*server)->Url());
  // Sorting by n puts _id 3 (n 2) ahead of _id 1 (n 3), the reverse of insertion order, so a sort
  // that was ignored would show.
  EXPECT_EQ(client.Find("db", "errors", "{}", R"({"sort": {"n": 1}})"),
            (std::vector<std::string>{R"({ "_id" : 3, "n" : 2 })", R"({ "_id" : 1, "n" : 3 })"}));
  // The filter applies on top of the view's own $match: of n 3 and n 2 only the first passes.
  EXPECT_EQ(client.Find("db", "errors", R"({"n": {"$gt": 2}})"), (std::vector<std::string>{R"({ "_id" : 1, "n" : 3 })"}));
  EXPECT_EQ(client.Count("db", "errors", "{}"), 2);
  auto count = client.Command("db", R"({"count": "errors"})");
  EXPECT_EQ(ToJson(count.reply.get()), R"({ "n" : 2, "ok" : 1.0 })");
  auto listed = client.Command("db", R"({"listCollections": 1, "filter": {"type": "view"}, "nameOnly": true})");
  EXPECT_NE(ToJson(listed.reply.get()).find(R"({ "name" : "errors", "type" : "view" })"), std::string::npos)
      << ToJson(listed.reply.get());

  for (const char* write : {R"({"insert": "errors", "documents": [{"x": 1}]})",
                            R"({"update": "errors", "updates": [{"q": {}, "u": {"$set": {"x": 1}}}]})",
                            R"({"delete": "errors", "deletes": [{"q": {}, "limit": 0}]})",
                            R"({"createIndexes": "errors", "indexes": [{"key": {"n": 1}, "name": "n_1"}]})"}) {
    auto r = client.Command("db", write);
    EXPECT_EQ(r.code, 166u) << write << ": " << r.message;
    EXPECT_EQ(r.message, "Namespace db.errors is a view, not a collection") << write;
  }
  // The source still has its three documents, so no refused write reached it through the view.
  EXPECT_EQ(client.Count("db", "logs", "{}"), 3);
  EXPECT_TRUE(client.Command("db", R"({"drop": "errors"})").ok);
  EXPECT_EQ(client.Count("db", "errors", "{}"), 0);
}

}  // namespace
}  // namespace docstore::testing
