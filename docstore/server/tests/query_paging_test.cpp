// Sorted, paged reads: ties keep insertion order, pages do not overlap, and
// cursors hand out the rest through getMore.
#include "docstore/server/tests/mongo_test_client.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;

TEST(QueryPaging, SortSkipLimitAndCursors) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  TestClient client((*server)->Url());
  // k has many ties: 0 1 2 0 1 2 ...; _id gives the insertion order.
  std::string docs;
  for (int i = 0; i < 12; ++i) {
    docs += (i ? "," : "") + std::string(R"({"_id": )") + std::to_string(i) + R"(, "k": )" + std::to_string(i % 3) +
            R"(, "secret": "s"})";
  }
  ASSERT_TRUE(client.Command("db", R"({"insert": "c", "documents": [)" + docs + "]}").ok);

  struct Case {
    const char* opts;
    const char* ids;
  } cases[] = {
      {R"({"sort": {"k": 1}})", "0 3 6 9 1 4 7 10 2 5 8 11 "},
      {R"({"sort": {"k": 1}, "skip": 2, "limit": 4})", "6 9 1 4 "},   // page across a tie boundary
      {R"({"sort": {"k": -1}, "skip": 10})", "6 9 "},
      {R"({"sort": {"k": -1, "_id": -1}, "limit": 3})", "11 8 5 "},
      {R"({"skip": 3, "limit": 2})", "3 4 "},                          // natural order
      {R"({"limit": -3})", "0 1 2 "},                                  // one batch of three
      {R"({"sort": {"k": 1}, "skip": 20})", ""},
      {R"({"batchSize": 2, "sort": {"_id": -1}})", "11 10 9 8 7 6 5 4 3 2 1 0 "},  // through getMore
      {R"({"projection": {"secret": 0}, "sort": {"k": 1}, "limit": 2})", "0 3 "},
      // Counts at the ends of the range: sums and negations saturate.
      {R"({"sort": {"k": -1}, "skip": 10, "limit": {"$numberLong": "9223372036854775807"}})", "6 9 "},
      {R"({"sort": {"k": 1}, "skip": {"$numberLong": "9223372036854775807"},
           "limit": {"$numberLong": "9223372036854775807"}})", ""},
      {R"({"skip": 10, "limit": {"$numberLong": "-9223372036854775808"}})", "10 11 "},
  };
  for (const auto& c : cases) {
    std::string error;
    auto found = client.Find("db", "c", "{}", c.opts, &error);
    EXPECT_EQ(Ids(found), c.ids) << c.opts << " " << error;
  }
  auto projected = client.Find("db", "c", R"({"_id": 4})", R"({"projection": {"secret": 0}})");
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(projected[0], R"({ "_id" : 4, "k" : 1 })");

  // A first batch of 2 leaves a cursor that getMore drains and then closes.
  auto first = client.Command("db", R"({"find": "c", "batchSize": 2})");
  ASSERT_TRUE(first.ok);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, first.reply.get()) && bson_iter_find_descendant(&it, "cursor.id", &it));
  int64_t id = bson_iter_as_int64(&it);
  ASSERT_NE(id, 0);
  auto more = client.Command("db", R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
                                       R"("}, "collection": "c"})");
  ASSERT_TRUE(more.ok) << more.message;
  std::string rest = ToJson(more.reply.get());
  EXPECT_NE(rest.find(R"("id" : 0)"), std::string::npos) << rest;
  EXPECT_NE(rest.find(R"({ "_id" : 11,)"), std::string::npos) << rest;
  auto again = client.Command("db", R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
                                        R"("}, "collection": "c"})");
  EXPECT_EQ(again.code, 43u) << "an exhausted cursor is gone";
}

// Sort keys held for a blocking sort count against its 100 MB whether it
// keeps every match or only the first skip + limit of them.
TEST(QueryPaging, ABlockingSortStaysWithinItsMemoryLimit) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  TestClient client((*server)->Url());
  const std::string big(4 << 20, 'k');
  for (int batch = 0; batch < 9; ++batch) {
    std::string docs;
    for (int i = 0; i < 3; ++i) {
      docs += (i ? "," : "") + std::string(R"({"_id": )") + std::to_string(batch * 3 + i) + R"(, "k": ")" +
              std::to_string(batch * 3 + i) + big + "\"}";
    }
    ASSERT_TRUE(client.Command("db", R"({"insert": "c", "documents": [)" + docs + "]}").ok);
  }
  struct Case {
    const char* command;
    uint32_t code;
  } cases[] = {
      {R"({"find": "c", "sort": {"k": 1}, "projection": {"k": 0}})", 292},
      {R"({"find": "c", "sort": {"k": 1}, "projection": {"k": 0}, "limit": 1000000})", 292},
      {R"({"find": "c", "sort": {"k": 1}, "projection": {"k": 0}, "skip": 1, "limit": 2})", 0},
  };
  for (const auto& c : cases) {
    auto r = client.Command("db", c.command);
    EXPECT_EQ(r.code, c.code) << c.command << " " << r.message;
  }
  auto page = client.Find("db", "c", "{}", R"({"sort": {"k": 1}, "skip": 1, "limit": 2})");
  EXPECT_EQ(Ids(page), "10 11 ") << "\"10k...\" sorts before \"1k...\"";
}

}  // namespace
}  // namespace docstore::testing
