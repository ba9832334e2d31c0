// Queries answered through indexes give exactly what a collection scan
// gives (hint {$natural: 1} forces the scan); cursors read one consistent
// snapshot; a runaway pattern fails fast without holding up writes.
#include "docstore/server/tests/mongo_test_client.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;
using Clock = std::chrono::steady_clock;

// Reads a number at a dotted path such as "metrics.cursor.open.pinned", descending one subdocument
// per part. A missing path gives -1, which no count in these tests expects, so an absent field
// cannot pass for a count of zero.
int64_t Field(const bson_t* doc, const char* dotted) {
  bson_iter_t it, found;
  if (!bson_iter_init(&it, doc) || !bson_iter_find_descendant(&it, dotted, &found)) return -1;
  return bson_iter_as_int64(&found);
}

// With and without the scan hint, the option documents of one query.
std::pair<std::string, std::string> BothWays(const std::string& opts) {
  // Edits the JSON as text: opts must start with its opening brace and end with its closing one,
  // since both are cut off and put back around the hint. {"limit": 12} becomes {"limit": 12,
  // "hint": {"$natural": 1}}, while {} leaves nothing inside and must get no comma.
  std::string inner = opts.substr(1, opts.size() - 2);
  std::string sep = inner.find_first_not_of(' ') == std::string::npos ? "" : ", ";
  return {opts, "{" + inner + sep + R"("hint": {"$natural": 1}})"};
}

// Gives each test a server process and a connected client of its own, so collections and cursor
// counts start fresh. A fatal failure in SetUp keeps the test body from running, so the bodies use
// both members unchecked.
class IndexQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DocstoreProcess::Start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    client_ = std::make_unique<TestClient>(server_->Url());
  }
  std::unique_ptr<DocstoreProcess> server_;
  // Declared after server_ so that it is destroyed first, while the server it talks to still
  // exists.
  std::unique_ptr<TestClient> client_;
};

TEST_F(IndexQueryTest, IndexPathsReturnWhatAScanReturns) {
  // "plain" never holds arrays in indexed fields; "mixed" does, which makes
  // its indexes multikey. Sort keys mix types, miss fields and tie.
  const char* values[] = {R"(5)", R"(2.5)", R"("b")", R"("a")", R"({"$date": 1000})", R"(null)", R"(7)",
                          R"({"x": 1})", R"(true)", R"(-3)", R"({"$numberLong": "5"})", R"("b")"};
  for (const char* coll : {"plain", "mixed"}) {
    std::string docs;
    // The value repeats every 12 documents and g every 4, so each entry of values always meets the
    // same g: 5, {"$date": 1000} and true fall to g 0. In "mixed", document 7 holds [2, "z"]
    // instead. Multiples of 11 have no t, which leaves 22 of the 240 without the sort field.
    for (int i = 0; i < 240; ++i) {
      std::string t = values[i % 12];
      if (std::string(coll) == "mixed" && i % 7 == 0) t = "[" + std::to_string(i % 5) + ", \"z\"]";
      docs += (i ? "," : "") + std::string(R"({"_id": )") + std::to_string(i) + R"(, "g": )" + std::to_string(i % 4);
      if (i % 11 != 0) docs += R"(, "t": )" + t;  // some miss the sort field
      docs += R"(, "n": )" + std::to_string(i % 9) + "}";
    }
    ASSERT_TRUE(client_->Command("db", std::string(R"({"insert": ")") + coll + R"(", "documents": [)" + docs + "]}").ok);
    // Created after the insert, so the indexes are built from documents already stored. The cases
    // sort on t in both directions, so the single t index is of use forwards and backwards.
    ASSERT_TRUE(client_->Command("db", std::string(R"({"createIndexes": ")") + coll + R"(", "indexes": [
        {"key": {"t": -1}, "name": "t_-1"}, {"key": {"g": 1, "t": 1}, "name": "g_1_t_1"},
        {"key": {"n": 1}, "name": "n_1"}]})").ok);
  }
  // The cases combine equality, ranges, $in, $type and $exists with sorts that an index may or may
  // not supply, and with skips and limits. One pairs skip 2 with the largest int64 as limit, where
  // a plain sum of the two would overflow.
  struct Case {
    const char* filter;
    const char* opts;
  } cases[] = {
      {"{}", R"({"sort": {"t": -1}, "limit": 10})"},
      {"{}", R"({"sort": {"t": 1}, "skip": 30, "limit": 25})"},
      {"{}", R"({"sort": {"t": -1}, "skip": 200})"},
      {R"({"g": 2})", R"({"sort": {"t": 1}, "limit": 15})"},
      {R"({"g": 1})", R"({"sort": {"t": -1}, "skip": 5, "limit": 7})"},
      {R"({"g": {"$in": [0, 3]}})", R"({"sort": {"g": -1, "t": -1}, "limit": 30})"},
      {R"({"t": {"$gte": 2, "$lt": 7}})", R"({"sort": {"t": -1}})"},
      {R"({"t": {"$gt": "a"}})", R"({"sort": {"t": 1}, "limit": 5})"},
      {R"({"t": {"$lte": 5}, "n": {"$ne": 3}})", R"({"sort": {"t": 1}, "skip": 2, "limit": 40})"},
      {R"({"n": 4})", R"({"sort": {"t": -1}, "limit": 3})"},
      {R"({"n": 4})", R"({"sort": {"t": -1}, "skip": 2, "limit": {"$numberLong": "9223372036854775807"}})"},
      {R"({"t": 5})", R"({"sort": {"t": 1, "n": -1}, "limit": 6})"},
      {R"({"g": {"$gte": 2}})", R"({"sort": {"g": 1}, "skip": 10, "limit": 30})"},
      {R"({"g": 2, "t": {"$exists": true}})", R"({"sort": {"g": 1, "t": -1}, "skip": 3})"},
      {R"({"n": {"$in": [1, 2]}, "g": 0})", R"({"sort": {"t": 1}})"},
      {R"({"t": {"$type": "string"}})", R"({"sort": {"t": -1}, "skip": 1, "limit": 4})"},
      {R"({"g": 1, "t": {"$gt": 0}})", R"({})"},
      {R"({"n": {"$gte": 7}})", R"({"limit": 12})"},
  };
  for (const char* coll : {"plain", "mixed"}) {
    for (const Case& c : cases) {
      auto [indexed, scanned] = BothWays(c.opts);
      std::string err1, err2;
      auto got = client_->Find("db", coll, c.filter, indexed, &err1);
      auto want = client_->Find("db", coll, c.filter, scanned, &err2);
      // Checked before the results are compared: Find returns what it has when a query fails, so
      // two failed queries would yield equal empty lists.
      ASSERT_TRUE(err1.empty() && err2.empty()) << err1 << err2;
      // Guards against a case that matches nothing and would then agree trivially.
      EXPECT_FALSE(want.empty()) << coll << " " << c.filter << " " << c.opts;
      // Compares whole documents in order, so documents with equal sort keys must also come out in
      // the same sequence from both plans.
      EXPECT_EQ(got, want) << coll << " " << c.filter << " " << c.opts;
      // count answered from an index or the collection's count, against a counted scan.
      auto counted = client_->Command("db", std::string(R"({"count": ")") + coll + R"(", "query": )" + c.filter + "}");
      // The hinted count is the reference for two others: the count command without a hint, and
      // Count, which goes through the driver's count_documents and so reaches the server as an
      // aggregation.
      auto scanned_count = client_->Command(
          "db", std::string(R"({"count": ")") + coll + R"(", "query": )" + c.filter + R"(, "hint": {"$natural": 1}})");
      EXPECT_EQ(Field(counted.reply.get(), "n"), Field(scanned_count.reply.get(), "n")) << coll << " " << c.filter;
      EXPECT_EQ(client_->Count("db", coll, c.filter), Field(scanned_count.reply.get(), "n")) << coll << " " << c.filter;
    }
  }
}

TEST_F(IndexQueryTest, ACursorReadsOneSnapshotAndKillingItEndsIt) {
  std::string docs;
  for (int i = 0; i < 300; ++i) docs += (i ? "," : "") + std::string(R"({"_id": )") + std::to_string(i) + "}";
  ASSERT_TRUE(client_->Command("db", R"({"insert": "c", "documents": [)" + docs + "]}").ok);
  // The writes come from a second client, so they travel on a different connection from the one
  // the cursor reads through.
  TestClient writer(server_->Url());
  auto* coll = mongoc_client_get_collection(client_->get(), "db", "c");
  // Batches of 20 leave most of the 300 documents on the server, so later ones are fetched by
  // getMore after the writes below have happened.
  Bson filter = Json("{}"), opts = Json(R"({"batchSize": 20, "sort": {"_id": 1}})");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr);
  std::vector<int64_t> seen;
  const bson_t* doc;
  int next_new = 1000;
  while (mongoc_cursor_next(cursor, &doc)) {
    seen.push_back(Field(doc, "_id"));
    // True on the first document of each batch, at sizes 1, 21, 41 and so on up to 141, which
    // makes eight rounds. At size 1 the last _id seen is 0 and document 30 is deleted; it belongs
    // to the second batch, not yet fetched.
    if (seen.size() % 20 == 1) {
      // Between batches: new documents, and documents not read yet removed.
      ASSERT_TRUE(writer.InsertOne("db", "c", R"({"_id": )" + std::to_string(next_new++) + "}").ok);
      int64_t ahead = seen.back() + 30;
      ASSERT_TRUE(writer.Command("db", R"({"delete": "c", "deletes": [{"q": {"_id": )" + std::to_string(ahead) +
                                           R"(}, "limit": 1}]})").ok);
    }
    // Stops halfway, with 150 documents unread, so the server must still hold the cursor open when
    // its status is asked for.
    if (seen.size() == 150) {
      auto status = client_->Command("admin", R"({"serverStatus": 1})");
      EXPECT_EQ(Field(status.reply.get(), "metrics.cursor.open.pinned"), 1) << "the open cursor holds its snapshot";
      break;
    }
  }
  mongoc_cursor_destroy(cursor);  // sends killCursors
  // Documents 30, 50, 70, 90, 110 and 130 were deleted before their batches were fetched, yet must
  // appear here; a cursor reading live data would leave gaps.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i)) << "as of the cursor's start";
  auto status = client_->Command("admin", R"({"serverStatus": 1})");
  EXPECT_EQ(Field(status.reply.get(), "metrics.cursor.open.total"), 0);
  EXPECT_EQ(Field(status.reply.get(), "metrics.cursor.open.pinned"), 0);
  // A new query sees the writes: as many inserted as removed.
  EXPECT_EQ(client_->Count("db", "c", "{}"), 300);
  // Eight rounds move next_new from 1000 to 1008, so eight new documents are expected.
  EXPECT_EQ(client_->Count("db", "c", R"({"_id": {"$gte": 1000}})"), next_new - 1000);
  mongoc_collection_destroy(coll);
}

TEST_F(IndexQueryTest, ARunawayPatternFailsFastAndWritesGoOn) {
  std::string docs;
  // The run of a's ends in "!", so (a+)+$ can never match, and a backtracking matcher tries every
  // way of splitting the run between the two plus signs before giving up.
  for (int i = 0; i < 40; ++i) docs += (i ? "," : "") + std::string(R"({"s": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"})");
  ASSERT_TRUE(client_->Command("db", R"({"insert": "c", "documents": [)" + docs + "]}").ok);
  CommandResult slow;
  double slow_seconds = 0;
  // The thread uses client_ and writes slow and slow_seconds; the test reads them only after join,
  // so they need no lock.
  std::thread reader([&] {
    auto start = Clock::now();
    slow = client_->Command("db", R"({"find": "c", "filter": {"s": {"$regex": "(a+)+$"}}})");
    slow_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  // A driver client must not be shared between threads, so the insert has its own. It goes to
  // another collection, which shows whether the pattern holds up the store as a whole.
  TestClient writer(server_->Url());
  auto start = Clock::now();
  ASSERT_TRUE(writer.InsertOne("db", "other", R"({"x": 1})").ok);
  double insert_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reader.join();
  EXPECT_FALSE(slow.ok);
  EXPECT_EQ(slow.code, 51156u) << slow.message;
  // Functional bounds, loose for busy machines: unbounded, the pattern holds the store for seconds.
  EXPECT_LT(slow_seconds, 3.0);
  EXPECT_LT(insert_seconds, 3.0);
}

}  // namespace
}  // namespace docstore::testing
