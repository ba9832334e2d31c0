// Names and strings that are not UTF-8 never reach the store: the drivers
// could not list, read or index them afterwards, even after a restart.
// Names answer InvalidNamespace (73), strings and field names InvalidBSON
// (22), and pymongo still lists and reads everything once they are refused.
#include "docstore/server/tests/mongo_test_client.h"
#include "docstore/server/tests/raw_wire.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;

// Overlong, surrogate, cut short, above U+10FFFF, a lone byte.
const std::string kBad[] = {"\xC0\xAF", "a\xED\xA0\x80", "ab\xE2\x82", "\xF4\x90\x80\x80", "x\xFFy"};

// Gives 0 for a reply without a "code" field and for bytes that do not parse, so neither can match
// the 73 or 22 expected here.
int32_t ReplyCode(const Bytes& doc) {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, doc.data(), doc.size()) || !bson_iter_init_find(&it, &b, "code")) return 0;
  return bson_iter_int32(&it);
}

void Utf8(bson_t* b, const char* key, const std::string& value) {
  // The value's length is passed explicitly, so a NUL inside it does not cut it short, and the
  // bytes go in as they are, invalid ones included. The key's -1 means that it ends at its NUL.
  bson_append_utf8(b, key, -1, value.data(), static_cast<int>(value.size()));
}

// {<first>: <first_value>, ...rest (from build)..., $db: db} as bytes.
Bytes Command(const char* first, const std::string& first_value, const std::function<void(tv::bson::Document*)>& build,
              const std::string& db = "tarnvale") {
  bson_t* b = bson_new();
  // The command's name has to be the document's first key, as MongoDB takes the command from
  // there; the fields from build and $db follow it.
  Utf8(b, first, first_value);
  build(b);
  Utf8(b, "$db", db);
  // The bytes are copied out before the document is destroyed, so the result does not depend on b.
  Bytes out = BsonBytes(b);
  bson_destroy(b);
  return out;
}

// {key: [ {..built..} ]}
void ArrayOfOne(bson_t* parent, const char* key, const std::function<void(tv::bson::Document*)>& build) {
  // The inner documents write into the parent's buffer, so the parent must not be appended to
  // while they are open, and they are closed innermost first. The callback may only append to the
  // document it is given.
  bson_t arr, doc;
  bson_append_array_begin(parent, key, -1, &arr);
  bson_append_document_begin(&arr, "0", 1, &doc);
  build(&doc);
  bson_append_document_end(&arr, &doc);
  bson_append_array_end(parent, &arr);
}

// One message the server must refuse, with the error code its reply must carry; the label only
// names the case in a failure's trace.
struct Refusal {
  const char* what;
  Bytes message;
  int32_t code;
};

std::vector<Refusal> Refusals(const std::string& bad) {
  auto insert_of = [](const std::function<void(tv::bson::Document*)>& doc) {
    // The builder is captured by value because the returned lambda runs after insert_of's own
    // parameter is gone.
    return [doc](bson_t* b) { ArrayOfOne(b, "documents", doc); };
  };
  auto none = [](bson_t*) {};
  // Each entry puts the bad bytes in one place and keeps the rest of the command well formed, so
  // the refusal can only come from that place. Names expect 73, values and field names 22.
  return {
      {"collection name", OpMsg(Command("insert", bad, insert_of([](bson_t* d) { BSON_APPEND_INT32(d, "a", 1); }))), 73},
      {"database name", OpMsg(Command("insert", "kept", insert_of([](bson_t* d) { BSON_APPEND_INT32(d, "a", 1); }), bad)), 73},
      {"created collection", OpMsg(Command("create", bad, none)), 73},
      {"view source", OpMsg(Command("create", "view", [&](bson_t* b) { Utf8(b, "viewOn", bad); })), 73},
      {"index name", OpMsg(Command("createIndexes", "kept", [&](bson_t* b) {
         // Only the index's name is bad; its key {n: 1} is an ordinary one, and "n" is a field of
         // the stored document.
         ArrayOfOne(b, "indexes", [&](bson_t* spec) {
           bson_t key;
           bson_append_document_begin(spec, "key", -1, &key);
           BSON_APPEND_INT32(&key, "n", 1);
           bson_append_document_end(spec, &key);
           Utf8(spec, "name", bad);
         });
       })), 73},
      {"dropped index name", OpMsg(Command("dropIndexes", "kept", [&](bson_t* b) { Utf8(b, "index", bad); })), 73},
      {"legacy query namespace", OpQuery(bad, Command("insert", "kept", none)), 73},
      {"string value", OpMsg(Command("insert", "kept", insert_of([&](bson_t* d) { Utf8(d, "s", bad); }))), 22},
      {"string deep in arrays", OpMsg(Command("insert", "kept", insert_of([&](bson_t* d) {
         // Builds {o: {l: ["fine", bad]}}, so a check of only the top-level fields, or of only an
         // array's first element, would miss it.
         bson_t o, l;
         bson_append_document_begin(d, "o", -1, &o);
         bson_append_array_begin(&o, "l", -1, &l);
         Utf8(&l, "0", "fine");
         Utf8(&l, "1", bad);
         bson_append_array_end(&o, &l);
         bson_append_document_end(d, &o);
       }))), 22},
      {"field name", OpMsg(Command("insert", "kept", insert_of([&](bson_t* d) { BSON_APPEND_INT32(d, bad.c_str(), 1); }))), 22},
      {"value set by an update", OpMsg(Command("update", "kept", [&](bson_t* b) {
         ArrayOfOne(b, "updates", [&](bson_t* u) {
           // The empty q matches every document and multi is true, so an update that got through
           // would change the stored document, and the driver check would see it.
           bson_t q, set, fields;
           bson_append_document_begin(u, "q", -1, &q);
           bson_append_document_end(u, &q);
           bson_append_document_begin(u, "u", -1, &set);
           bson_append_document_begin(&set, "$set", -1, &fields);
           Utf8(&fields, "s", bad);
           bson_append_document_end(&set, &fields);
           bson_append_document_end(u, &set);
           BSON_APPEND_BOOL(u, "multi", true);
         });
       })), 22},
      {"regex pattern of a delete", OpMsg(Command("delete", "kept", [&](bson_t* b) {
         ArrayOfOne(b, "deletes", [&](bson_t* d) {
           // Here the bad bytes sit in a filter, not in data to be stored. With limit 0 the delete
           // would cover every match.
           bson_t q;
           bson_append_document_begin(d, "q", -1, &q);
           bson_append_regex(&q, "s", -1, bad.c_str(), "");
           bson_append_document_end(d, &q);
           BSON_APPEND_INT32(d, "limit", 0);
         });
       })), 22},
  };
}

// pymongo lists databases and collections, reads index information and every
// document, and has an invalid string of its own (raw BSON) refused.
constexpr const char* kDriverCheck = R"(
import sys, pymongo
from bson.raw_bson import RawBSONDocument
client = pymongo.MongoClient(sys.argv[1], serverSelectionTimeoutMS=10000)
names = client.list_database_names()
assert "tarnvale" in names, names
db = client.tarnvale
assert db.list_collection_names() == ["kept"], db.list_collection_names()
indexes = db.kept.index_information()
assert sorted(indexes) == ["_id_", "by_s"], indexes
docs = list(db.kept.find({}, {"_id": 0}))
assert docs == [{"s": "gr\u00fc\u00dfe \u20ac \U0001F600", "n": "a\x00b"}], docs
raw = bytes.fromhex("1400000002730008000000626164c0af21210000")
assert raw[:4] == len(raw).to_bytes(4, "little")
try:
    db.kept.insert_one(RawBSONDocument(raw))
    raise SystemExit("an invalid string was stored")
except pymongo.errors.OperationFailure as e:
    assert e.code == 22, e.details
assert db.kept.count_documents({}) == 1
print("driver reads everything")
)";

std::string RunDriverCheck(const std::string& script, const std::string& url, int* status) {
  // Standard error joins the output, so a Python traceback appears in the test's failure message.
  std::string command = "/usr/bin/python3 " + script + " '" + url + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  // Status is left untouched here, so the caller must set it to something that does not read as
  // success beforehand.
  if (!pipe) return "popen failed";
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  *status = pclose(pipe);
  return output;
}

TEST(Utf8, NamesAndStringsThatAreNotUtf8AreRefusedAndNothingIsWritten) {
  // Both the interpreter and the module are needed, so the test is skipped, not failed, on a
  // machine that lacks either.
  if (access("/usr/bin/python3", X_OK) != 0 || system("/usr/bin/python3 -c 'import pymongo' 2>/dev/null") != 0) {
    GTEST_SKIP() << "Debian's python3-pymongo is not installed";
  }
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  {
    // The block closes this client before the raw messages and the restart.
    TestClient client((*server)->Url());
    // Valid multi-byte text and a NUL inside a string are fine.
    bson_t* doc = bson_new();
    // The literal is split before "e" because a hex escape takes in every hex digit that follows,
    // and \x9Fe would be read as one escape.
    Utf8(doc, "s", "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
    // The explicit length 3 keeps the NUL and the "b" after it; without it the string would end at
    // "a".
    Utf8(doc, "n", std::string("a\0b", 3));
    mongoc_collection_t* kept = mongoc_client_get_collection(client.get(), "tarnvale", "kept");
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(kept, doc, nullptr, nullptr, &error)) << error.message;
    mongoc_collection_destroy(kept);
    bson_destroy(doc);
    ASSERT_TRUE(client.Command("tarnvale", R"({"createIndexes": "kept", "indexes": [{"key": {"s": 1}, "name": "by_s"}]})").ok);
  }

  // 5 kinds of bad bytes times 12 places make 60 messages, each on a connection of its own, so one
  // refusal cannot affect the next.
  for (size_t variant = 0; variant < std::size(kBad); ++variant) {
    for (const Refusal& r : Refusals(kBad[variant])) {
      SCOPED_TRACE(std::string(r.what) + ", bad bytes #" + std::to_string(variant));
      RawConnection conn((*server)->Port());
      ASSERT_TRUE(conn.Send(r.message));
      // ReadReply's result is lined up for OP_MSG, whose document starts after 16 header bytes, 4
      // flag bytes and 1 kind byte, 21 in all. In an OP_REPLY it starts after 16 + 20 = 36, which
      // gives the 15 bytes dropped below.
      auto reply = conn.ReadReply();
      ASSERT_TRUE(reply) << "answered, not dropped";
      // An OP_REPLY carries 15 more bytes than an OP_MSG before its document.
      Bytes doc = r.message[12] == 0xD4 ? Bytes(reply->begin() + 15, reply->end()) : *reply;
      EXPECT_EQ(ReplyCode(doc), r.code);
      bson_t b;
      EXPECT_TRUE(bson_init_static(&b, doc.data(), doc.size()) &&
                  bson_validate(&b, BSON_VALIDATE_UTF8, nullptr))
          << "the error reply itself is valid UTF-8";
    }
  }

  std::string script = (*server)->DbPath() + "/../driver_check.py";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(script) << kDriverCheck;
  // The second round runs on a restarted server, so it checks what reached the disk. The script's
  // own refused insert stores nothing, so both rounds expect the same single document.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "right after" : "after a restart");
    // A wait status of -1 does not count as a normal exit, so a popen that failed cannot pass for
    // success.
    int status = -1;
    std::string output = RunDriverCheck(script, (*server)->Url(), &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("driver reads everything"), std::string::npos) << output;
    if (round == 0) ASSERT_TRUE((*server)->Restart());
  }
}

}  // namespace
}  // namespace docstore::testing
