// Error replies in MongoDB's shape and words, which callers match on.
#include "docstore/server/tests/mongo_test_client.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;

// One server serves both tests. They stay apart by database, "dup" in one and "conf" in the other,
// so neither sees the other's collections or indexes.
class CommandErrorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = DocstoreProcess::Start();
    ASSERT_TRUE(started) << started.error();
    // The static pointer takes over the process until TearDownTestSuite deletes it.
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DocstoreProcess* server_;
};
DocstoreProcess* CommandErrorsTest::server_ = nullptr;

// The first error of a write reply: code and message.
std::pair<int32_t, std::string> FirstWriteError(const bson_t* reply) {
  bson_iter_t it, err;
  // A refused document or update is reported inside the writeErrors array, not as a failure of the
  // whole command. The dotted path steps into that array's element 0. A reply without write errors
  // gives {0, ""}, which fails the callers' comparisons with a real code.
  if (bson_iter_init(&it, reply) && bson_iter_find_descendant(&it, "writeErrors.0", &err) &&
      BSON_ITER_HOLDS_DOCUMENT(&err)) {
    bson_iter_t f;
    int32_t code = 0;
    std::string msg;
    bson_iter_recurse(&err, &f);
    // The fields are matched by name, so their order in the error document does not matter.
    // Assigning to msg copies the text, so the result stays valid after the reply is freed.
    while (bson_iter_next(&f)) {
      if (std::string(bson_iter_key(&f)) == "code") code = bson_iter_int32(&f);
      if (std::string(bson_iter_key(&f)) == "errmsg") msg = bson_iter_utf8(&f, nullptr);
    }
    return {code, msg};
  }
  return {0, ""};
}

// Document 1 fills all three unique indexes. Document 2 shares only sourceId "g1" with it, which
// the compound index allows because the types differ, and it has no phone. The cases then collide
// with one of these two documents.
TEST_F(CommandErrorsTest, DuplicateKeyMessagesNameTheIndexAndKey) {
  TestClient client(server_->Url());
  ASSERT_TRUE(client
                  .Command("dup", R"({"createIndexes": "policy", "indexes": [
        {"key": {"name": 1}, "name": "Index_Name", "unique": true},
        {"key": {"type": 1, "sourceId": 1}, "name": "Index_Type_SourceId", "unique": true},
        {"key": {"phone": 1}, "name": "Index_Phone", "unique": true}]})")
                  .ok);
  ASSERT_TRUE(client
                  .Command("dup", R"({"insert": "policy", "documents": [
        {"_id": 1, "name": "a", "type": "group", "sourceId": "g1", "phone": "1"},
        {"_id": 2, "name": "b", "type": "account", "sourceId": "g1"}]})")
                  .ok);
  // The whole message is compared, not only its start, since callers may read the index name and
  // the key out of it.
  struct Case {
    const char* command;
    const char* message;  // the fault a wrong row would show
  } cases[] = {
      {R"({"insert": "policy", "documents": [{"name": "a", "type": "x", "phone": "2"}]})",
       R"(E11000 duplicate key error collection: dup.policy index: Index_Name dup key: { name: "a" })"},
      {R"({"insert": "policy", "documents": [{"name": "c", "type": "group", "sourceId": "g1", "phone": "3"}]})",
       R"(E11000 duplicate key error collection: dup.policy index: Index_Type_SourceId dup key: { type: "group", sourceId: "g1" })"},
      // A missing field counts as null: document 2 already holds phone null.
      {R"({"insert": "policy", "documents": [{"name": "d", "type": "t4"}]})",
       R"(E11000 duplicate key error collection: dup.policy index: Index_Phone dup key: { phone: null })"},
      {R"({"insert": "policy", "documents": [{"_id": 1}]})",
       R"(E11000 duplicate key error collection: dup.policy index: _id_ dup key: { _id: 1 })"},
      // Updates and upserts are checked too.
      {R"({"update": "policy", "updates": [{"q": {"_id": 2}, "u": {"$set": {"name": "a"}}}]})",
       R"(E11000 duplicate key error collection: dup.policy index: Index_Name dup key: { name: "a" })"},
      {R"({"update": "policy", "updates": [{"q": {"name": "b"}, "u": {"$set": {"phone": "1"}}, "upsert": true}]})",
       R"(E11000 duplicate key error collection: dup.policy index: Index_Phone dup key: { phone: "1" })"},
      {R"({"update": "policy", "updates": [{"q": {"name": "new"}, "u": {"$set": {"type": "group", "sourceId": "g1", "phone": "9"}}, "upsert": true}]})",
       R"(E11000 duplicate key error collection: dup.policy index: Index_Type_SourceId dup key: { type: "group", sourceId: "g1" })"},
  };
  // The upsert on name "b" finds document 2 and so acts as an update, whose phone "1" belongs to
  // document 1. The upsert on "new" finds nothing and becomes an insert that collides on type and
  // sourceId. The document {"_id": 1} breaks two indexes, _id_ and, with its missing phone,
  // Index_Phone; the expected message names _id_.
  for (const auto& c : cases) {
    auto r = client.Command("dup", c.command);
    // The error is read from the reply's writeErrors, since these are refusals of single writes.
    auto [code, msg] = FirstWriteError(r.reply.get());
    EXPECT_EQ(code, 11000) << c.command << " " << ToJson(r.reply.get());
    EXPECT_EQ(msg, c.message) << c.command;
  }
  EXPECT_EQ(client.Count("dup", "policy", "{}"), 2) << "a refused write must leave nothing behind";
  // Document 2 was the target of two refused updates. It must still be named "b" and have no phone
  // field at all; $exists tells a missing field from a stored null.
  EXPECT_EQ(client.Count("dup", "policy", R"({"name": "b", "phone": {"$exists": false}})"), 1);

  // A unique index over existing duplicates is refused with the same error.
  ASSERT_TRUE(client.Command("dup", R"({"insert": "twins", "documents": [{"k": 5}, {"k": 5}]})").ok);
  auto r = client.Command("dup", R"({"createIndexes": "twins", "indexes": [{"key": {"k": 1}, "name": "k_1", "unique": true}]})");
  // Here the command as a whole fails, so the code is read from the result itself and not through
  // FirstWriteError.
  EXPECT_EQ(r.code, 11000u);
  EXPECT_EQ(r.message, "E11000 duplicate key error collection: dup.twins index: k_1 dup key: { k: 5 }");
  auto listed = client.Command("dup", R"({"listIndexes": "twins"})");
  EXPECT_EQ(ToJson(listed.reply.get()).find("k_1"), std::string::npos) << "the failed index must not remain";
}

// Creating the index also creates the collection "account", although no document is ever stored in
// it. The cases rely on that: "create" must find it existing, and the index cases need Index_Name
// to clash with.
TEST_F(CommandErrorsTest, CommandErrorsCarryMongoCodes) {
  TestClient client(server_->Url());
  ASSERT_TRUE(client
                  .Command("conf", R"({"createIndexes": "account", "indexes": [
        {"key": {"name": 1}, "name": "Index_Name", "unique": true}]})")
                  .ok);
  // Code 0 is a marker, not an expected code: it picks out the row whose refusal comes as a write
  // error, and its message_start is not used.
  struct Case {
    const char* command;
    uint32_t code;
    const char* message_start;
  } cases[] = {
      {R"({"frobnicate": 1})", 59, "no such command: 'frobnicate'"},
      // Same keys under another name, same name over other keys, other options.
      {R"({"createIndexes": "account", "indexes": [{"key": {"name": 1}, "name": "other", "unique": true}]})", 85,
       "Index already exists with a different name: Index_Name"},
      {R"({"createIndexes": "account", "indexes": [{"key": {"phone": 1}, "name": "Index_Name"}]})", 86,
       "An existing index has the same name as the requested index."},
      {R"({"createIndexes": "account", "indexes": [{"key": {"name": 1}, "name": "Index_Name"}]})", 85,
       "An equivalent index already exists with the same name but different options."},
      {R"({"createIndexes": "account", "indexes": [{"key": {"t": 1}, "name": "t_1", "expireAfterSeconds": 5}]})",
       197, "The field 'expireAfterSeconds' is not valid for an index specification."},
      {R"({"find": "account", "filter": {"name": {"$frob": 1}}})", 2, "unknown operator: $frob"},
      {R"({"update": "account", "updates": [{"q": {}, "u": {"$set": {"a.$[x]": 1}}, "arrayFilters": [{"x": 1}]}]})",
       0, ""},
      {R"({"dropIndexes": "account", "index": "_id_"})", 72, "cannot drop _id index"},
      {R"({"dropIndexes": "account", "index": "nope"})", 27, "index not found with name [nope]"},
      {R"({"listIndexes": "missing"})", 26, "ns does not exist: conf.missing"},
      {R"({"getMore": {"$numberLong": "12345"}, "collection": "account"})", 43, "cursor id 12345 not found"},
      {R"({"create": "account"})", 48, "Collection already exists. NS: conf.account"},
      // No transactions: refused rather than run without their guarantee.
      {R"({"insert": "account", "documents": [{"x": 1}], "txnNumber": {"$numberLong": "1"}, "startTransaction": true, "autocommit": false})",
       20, "Transaction numbers are only allowed on a replica set member or mongos"},
  };
  for (const auto& c : cases) {
    auto r = client.Command("conf", c.command);
    if (c.code == 0) {
      // Refused as a write error rather than silently ignoring the filters.
      auto [code, msg] = FirstWriteError(r.reply.get());
      // The command's own shape is accepted, so the refusal with code 2 belongs to the single
      // update and sits in writeErrors. The message must name arrayFilters so that a caller can
      // tell which option was refused.
      EXPECT_EQ(code, 2) << c.command << " " << ToJson(r.reply.get());
      EXPECT_NE(msg.find("arrayFilters"), std::string::npos) << msg;
      continue;
    }
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.code, c.code) << c.command << ": " << r.message;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test: the server may add details after the expected words.
    EXPECT_EQ(r.message.rfind(c.message_start, 0), 0u) << c.command << ": " << r.message;
  }
  // A compound key over two arrays of one document would multiply its keys.
  ASSERT_TRUE(client.Command("conf", R"({"createIndexes": "pairs", "indexes": [{"key": {"a": 1, "b": 1}, "name": "a_b"}]})").ok);
  // The first document would need 2 x 2 = 4 keys in a_b and is refused. The second has one array,
  // needs only two keys and would be valid alone.
  auto parallel = client.Command("conf", R"({"insert": "pairs", "documents": [{"a": [1, 2], "b": [3, 4]}, {"a": [1, 2], "b": 3}]})");
  auto [code, msg] = FirstWriteError(parallel.reply.get());
  EXPECT_EQ(code, 171);
  EXPECT_EQ(msg, "cannot index parallel arrays [b] [a]");
  // No "ordered" field was sent, and the default is ordered, so the valid second document is not
  // tried after the first has failed.
  EXPECT_EQ(client.Count("conf", "pairs", "{}"), 0) << "ordered insert stops at the first error";

  // Ensuring an existing index again changes nothing and succeeds.
  auto again = client.Command("conf", R"({"createIndexes": "account", "indexes": [
      {"key": {"name": 1}, "name": "Index_Name", "unique": true}]})");
  EXPECT_TRUE(again.ok) << again.message;
}

}  // namespace
}  // namespace docstore::testing
