// Bytes no driver would send never take the server down: mutated and cut
// OP_MSG and OP_QUERY messages and nesting bombs are answered with an error
// or end their own connection, and afterwards the same process still
// answers ping and returns the data written before. An exception escaping
// one connection's handling ends that connection only, with one line. A
// header that declares a huge body costs memory only as its bytes come,
// and messages still being received share one bounded budget.
#include "docstore/server/docstore_server.h"
#include "docstore/server/tests/mongo_test_client.h"
#include "docstore/server/tests/raw_wire.h"
#include "docstore/server/wire_message.h"
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreOptions;
using tv::testkit::DocstoreProcess;

// The parsed document is a temporary that lives until the full expression ends, long enough for
// BsonBytes to read it through the pointer.
Bytes JsonBytes(const std::string& json) { return BsonBytes(Json(json).get()); }

// {a: {a: ... {} ...}} (or arrays) as bytes, built without copying levels.
Bytes Nested(int depth, uint8_t type) {
  // Each level adds 8 bytes around its child: a 4-byte length, a type byte, a one-letter name with
  // its NUL, and a closing zero. The empty innermost document takes 5. With depth 1 the outer
  // length is 5 + 8 * 1 = 13, and the bytes written are 7 + 5 + 1 = 13.
  Bytes out;
  for (int i = depth; i > 0; --i) {
    Put32(out, static_cast<uint32_t>(5 + 8 * i));
    out.insert(out.end(), {type, type == 0x04 ? uint8_t('0') : uint8_t('a'), 0});
  }
  out.insert(out.end(), {5, 0, 0, 0, 0});
  // The closing zeros of all levels sit together at the end, because each level's child is its
  // last element. That lets the whole nest be written front to back with no recursion, whatever
  // the depth.
  out.insert(out.end(), static_cast<size_t>(depth), 0);
  return out;
}

// {<name>: "fuzzed", <field>: <value>, $db: "tarnvale"} with value as raw BSON.
Bytes CommandWith(const char* name, const char* field, uint8_t type, const Bytes& value) {
  // The first four bytes are held free for the document's length, which is known only once the
  // last element and the closing zero are in place.
  Bytes doc(4, 0);
  auto put_string = [&](const char* key, const std::string& s) {
    doc.push_back(0x02);
    doc.insert(doc.end(), key, key + std::strlen(key) + 1);
    // A BSON string's length counts its terminating NUL, hence the + 1: "fuzzed" is written with
    // length 7.
    Put32(doc, static_cast<uint32_t>(s.size() + 1));
    doc.insert(doc.end(), s.begin(), s.end());
    doc.push_back(0);
  };
  put_string(name, "fuzzed");
  doc.push_back(type);
  doc.insert(doc.end(), field, field + std::strlen(field) + 1);
  // The value goes in unchecked and must already be a whole BSON value of the given type. Writing
  // bytes by hand keeps a deeply nested value away from the BSON library on the test's side.
  doc.insert(doc.end(), value.begin(), value.end());
  put_string("$db", "tarnvale");
  doc.push_back(0);
  uint32_t len = static_cast<uint32_t>(doc.size());
  std::memcpy(doc.data(), &len, 4);
  return doc;
}

// Returns 0 both when the reply has no "code" field, as on success, and when the bytes do not
// parse as BSON. Callers therefore assert first that a reply came, then compare the code.
int32_t ReplyCode(const Bytes& reply) {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, reply.data(), reply.size()) || !bson_iter_init_find(&it, &b, "code")) return 0;
  return bson_iter_int32(&it);
}

// A server in this process, for what only its own settings and standard error show.
class InProcessServer {
 public:
  explicit InProcessServer(server::ListenSettings listen) {
    // The process id and a running count keep folders apart between parallel test processes and
    // between servers of one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("tv-docstore-inproc-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    std::filesystem::create_directories(dir_);
    auto store = storage::DocumentStore::Open(dir_.string());
    EXPECT_TRUE(store) << store.error().message;
    // Port 0 lets the system pick a free port, overriding whatever the caller set; Port() tells
    // which one it became.
    listen.port = 0;
    auto created = server::DocstoreServer::Create(listen, std::move(*store), {});
    EXPECT_TRUE(created) << created.error().message;
    server_ = std::move(*created);
    ::testing::internal::CaptureStderr();
    // Capturing starts before this thread does, so nothing Run prints is lost. GoogleTest allows
    // one stderr capture at a time, so two of these servers cannot live at once in one process.
    runner_ = std::thread([this] { server_->Run(); });
  }
  ~InProcessServer() {
    // A test that returned early through a failed ASSERT has not stopped the server. Destroying a
    // thread that is still joinable would terminate the whole test program, and the capture would
    // stay open.
    if (runner_.joinable()) StopAndLog();
    // The server goes before its folder is removed, so that it is not still working on the files
    // while they are deleted.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  uint16_t Port() const { return server_->Port(); }
  // Stops the server; what it printed on standard error.
  std::string StopAndLog() {
    // Stop makes Run return, join waits for that, and only then is the log taken, so it holds the
    // last lines too. It works once per server, since the second join would throw.
    server_->Stop();
    runner_.join();
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<server::DocstoreServer> server_;
  std::thread runner_;
};

TEST(Robustness, MalformedMessagesLeaveTheServerServing) {
  auto server = DocstoreProcess::Start();
  ASSERT_TRUE(server) << server.error();
  TestClient client((*server)->Url());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client.InsertOne("tarnvale", "kept", R"({"_id": )" + std::to_string(i) + R"(, "v": "before"})").ok);
  }
  // The full result, order included, is kept as the reference for the comparison at the end of the
  // test.
  const std::vector<std::string> before = client.Find("tarnvale", "kept", "{}");
  ASSERT_EQ(before.size(), 20u);
  uint16_t port = (*server)->Port();

  const std::vector<Bytes> originals = {
      OpMsg(JsonBytes(R"({"insert": "fuzzed", "documents": [{"a": {"b": 1, "c": "x"}, "l": [1, {"d": [2, 3]}]}],
                          "$db": "tarnvale"})")),
      OpMsg(JsonBytes(R"({"find": "fuzzed", "filter": {"a.b": {"$gte": 1}, "s": {"$regex": "^x", "$options": "i"}},
                          "sort": {"a.b": -1}, "projection": {"l": 0}, "limit": 5, "$db": "tarnvale"})")),
      OpMsg(JsonBytes(R"({"aggregate": "fuzzed", "pipeline": [{"$match": {"a": {"$exists": true}}},
                          {"$group": {"_id": "$a.b", "n": {"$sum": 1}}}], "cursor": {}, "$db": "tarnvale"})")),
      OpMsg(JsonBytes(R"({"update": "fuzzed", "updates": [{"q": {"a.b": 1}, "u": {"$set": {"a.c": "y"}, "$push": {"l": 4}}}],
                          "$db": "tarnvale"})")),
      OpQuery("admin", JsonBytes(R"({"isMaster": 1, "client": {"driver": {"name": "raw", "version": "1"}}})")),
  };
  // A fixed seed gives the same mutations on each run, so a failing round can be repeated.
  std::mt19937 rng(20240501);
  // The results of sending and reading are ignored on purpose, since an error reply and a closed
  // connection are both acceptable. The ASSERT inside returns from this lambda only, so the loops
  // go on after a failure.
  auto exchange = [&](const Bytes& message) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.ok()) << "the server stopped accepting connections";
    conn.Send(message);
    conn.EndWrites();
    conn.ReadAll();
  };
  // 300 rounds over 5 originals give each of them 60 mutated copies.
  for (int round = 0; round < 300; ++round) {
    Bytes message = originals[round % originals.size()];
    // Lengths, types and terminators all live in the bytes after the header's length field.
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      // Offsets start at 4, so the declared length stays true and the server gets a message it can
      // read to its end. The same offset may be drawn twice, so up to 4 bytes differ.
      size_t at = 4 + rng() % (message.size() - 4);
      message[at] = static_cast<uint8_t>(rng());
    }
    exchange(message);
  }
  for (const Bytes& original : originals) {
    // Cuts fall at 1, 8, 15, 22 and so on: the first three end inside the 16-byte header, the
    // later ones after it. The length field, where it arrives whole, still promises the full
    // message.
    for (size_t cut = 1; cut < original.size(); cut += 7) exchange(Bytes(original.begin(), original.begin() + cut));
  }

  // Nesting bombs: answered with MongoDB's error on a connection that stays usable.
  struct Bomb {
    const char* what;
    Bytes message;
  };
  const Bomb bombs[] = {
      {"filter nested 100000 deep", OpMsg(CommandWith("find", "filter", 0x03, Nested(100000, 0x03)))},
      {"documents nested in arrays 100000 deep", OpMsg(CommandWith("insert", "documents", 0x04, Nested(100000, 0x04)))},
      {"legacy query nested 100000 deep", OpQuery("admin", Nested(100000, 0x03))},
  };
  for (const Bomb& bomb : bombs) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.Send(bomb.message)) << bomb.what;
    // Byte 12 is the low byte of the header's opcode. OP_MSG is 2013, or 0x07DD, and OP_QUERY is
    // 2004, or 0x07D4, so this one byte tells them apart.
    if (bomb.message[12] == 0xDD) {  // OP_MSG: the reply's body is readable here
      auto reply = conn.ReadReply();
      ASSERT_TRUE(reply) << bomb.what;
      // 15 is MongoDB's Overflow code. The ping that follows on the same connection shows that the
      // refusal did not end it.
      EXPECT_EQ(ReplyCode(*reply), 15) << bomb.what;
      ASSERT_TRUE(conn.Send(OpMsg(JsonBytes(R"({"ping": 1, "$db": "admin"})"))));
      auto pong = conn.ReadReply();
      ASSERT_TRUE(pong) << "the connection ends after " << bomb.what;
      EXPECT_EQ(ReplyCode(*pong), 0);
    } else {
      conn.EndWrites();
      conn.ReadAll();
    }
  }

  // The same process (same port, nothing restarts it) with the same data.
  EXPECT_TRUE(client.Command("admin", R"({"ping": 1})").ok);
  EXPECT_EQ(client.Find("tarnvale", "kept", "{}"), before);
}

TEST(Robustness, AnExceptionEndsOnlyItsConnection) {
  server::ListenSettings listen;
  // The hook runs in the server for each command, and only the one carrying the marker field
  // throws, so both connections can send a ping and fare differently.
  listen.before_command = [](const bson_t* cmd) {
    if (bson_has_field(cmd, "failHere")) throw std::runtime_error("injected failure");
  };
  InProcessServer server(listen);
  // Both connections are opened before the failure, so the bystander shows that a connection
  // already open survives it, not merely that a new one can be made.
  RawConnection bystander(server.Port()), victim(server.Port());
  ASSERT_TRUE(victim.Send(OpMsg(JsonBytes(R"({"ping": 1, "failHere": 1, "$db": "admin"})"))));
  EXPECT_FALSE(victim.ReadReply()) << "the failing connection is closed";
  ASSERT_TRUE(bystander.Send(OpMsg(JsonBytes(R"({"ping": 1, "$db": "admin"})"))));
  auto pong = bystander.ReadReply();
  ASSERT_TRUE(pong) << "another connection goes on";
  EXPECT_EQ(ReplyCode(*pong), 0);
  std::string log = server.StopAndLog();
  EXPECT_NE(log.find("closed after an internal error: injected failure"), std::string::npos) << log;
}

TEST(Robustness, ConnectionsBeyondTheLimitAreRefused) {
  server::ListenSettings listen;
  listen.max_connections = 3;
  InProcessServer server(listen);
  uint16_t port = server.Port();
  const Bytes ping = OpMsg(JsonBytes(R"({"ping": 1, "$db": "admin"})"));
  // Connecting proves little, because the system can complete a TCP connection before the server
  // accepts it. Only an answered ping shows that the server took the connection in.
  auto answers = [&](RawConnection& c) { return c.Send(ping) && c.ReadReply().has_value(); };

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    EXPECT_TRUE(answers(*held.back())) << "connection " << i << " within the limit";
  }
  RawConnection extra(port);
  EXPECT_FALSE(answers(extra)) << "a fourth connection is closed unanswered";
  // Dropping one held connection leaves two, which makes room for one more under the limit of 3.
  held.pop_back();
  bool admitted = false;
  // Up to 50 tries with 20 ms between them allow about a second for the close to be noticed. Each
  // refused try is dropped before the next, so the tries do not fill the limit themselves.
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {  // the server notices the close a moment later
    RawConnection again(port);
    admitted = answers(again);
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(admitted) << "room again once one closes";
  std::string log = server.StopAndLog();
  EXPECT_NE(log.find("refused because too many open connections: 3"), std::string::npos) << log;
}

// Resident memory of a process (VmRSS), in bytes.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:   1234 kB". Dropping the first 6 characters leaves the number,
    // and stoll skips the blanks before it and stops at the unit; the kernel's kB is 1024 bytes.
    // The result is -1 if no such line is found.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST(MessageMemory, HeadersDeclaringHugeBodiesCostOnlyWhatArrives) {
  constexpr int kConnections = 20;
  constexpr int64_t kLimit = int64_t{64} << 20;
  struct Case {
    const char* what;
    bool users;
    size_t body_sent;  // bytes of the declared body that follow the header
  } cases[] = {
      {"no users: bare headers", false, 0},
      {"no users: headers and 256 KiB of each body", false, 256 * 1024},
      {"users: bare headers before login", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = DocstoreProcess::Start(c.users ? DocstoreOptions{"admin", "pw", ""} : DocstoreOptions{});
    ASSERT_TRUE(server) << server.error();
    TestClient client(c.users ? (*server)->UrlWithLogin("admin", "pw", "admin") : (*server)->Url());
    ASSERT_TRUE(client.InsertOne("tarnvale", "kept", R"({"_id": 1})").ok);
    // The baseline is taken after a first insert, so that memory the server needs for ordinary
    // work is not counted against the hostile connections.
    int64_t before = ResidentBytes((*server)->Pid());

    Bytes message;
    Put32(message, static_cast<uint32_t>(server::kMaxMessageSize));
    // Request id 1, response-to 0 and opcode 2013 (OP_MSG) complete the 16-byte header. The
    // declared length is the largest allowed, while at most 256 KiB follow, so the messages stay
    // incomplete.
    for (uint32_t word : {1u, 0u, 2013u}) Put32(message, word);
    message.resize(message.size() + c.body_sent, 0);
    std::vector<std::unique_ptr<RawConnection>> hostile;
    // The connections stay open in the vector, so all 20 unfinished messages are pending together.
    // In the second case they send 20 * 256 KiB = 5 MiB in all, well under the 64 MiB limit.
    for (int i = 0; i < kConnections; ++i) {
      hostile.push_back(std::make_unique<RawConnection>((*server)->Port()));
      ASSERT_TRUE(hostile.back()->Send(message));
    }
    // Everyone else is served meanwhile.
    EXPECT_TRUE(client.Command("admin", R"({"ping": 1})").ok);
    EXPECT_TRUE(client.InsertOne("tarnvale", "kept", R"({"_id": 2})").ok);
    EXPECT_EQ(client.Count("tarnvale", "kept", "{}"), 2);
    int64_t most = 0;
    // Ten samples over about a second catch the peak, since the server may still be taking in
    // bytes when the sends return.
    for (int sample = 0; sample < 10; ++sample) {
      most = std::max(most, ResidentBytes((*server)->Pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(most - before, kLimit) << "resident " << before << " bytes before, " << most << " after";
    if (c.users) {
      for (auto& conn : hostile) EXPECT_TRUE(conn->ReadAll(5000).empty()) << "closed unanswered";
      EXPECT_NE((*server)->Output().find("before login (at most 65536)"), std::string::npos) << (*server)->Output();
    }
  }
}

TEST(MessageMemory, AMessagePastTheReadBudgetWaitsForItsShare) {
  // The hook runs on the server's side and uses these by reference, so they are atomic and
  // declared before the server, which is destroyed first.
  std::atomic<bool> held{false}, release{false};
  server::ListenSettings listen;
  listen.read_budget = 1 << 20;
  // The first message stays unanswered (holding its share) until released.
  listen.before_command = [&](const bson_t* cmd) {
    if (!bson_has_field(cmd, "holdHere")) return;
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  InProcessServer server(listen);
  const std::string pad(700 * 1024, 'x');
  auto message = [&](const char* head) {
    Bson cmd = Json(head);
    bson_append_utf8(cmd.get(), "pad", -1, pad.data(), static_cast<int>(pad.size()));
    return OpMsg(BsonBytes(cmd.get()));
  };
  RawConnection first(server.Port()), second(server.Port()), bystander(server.Port());
  ASSERT_TRUE(first.Send(message(R"({"ping": 1, "holdHere": 1, "$db": "admin"})")));
  // Waits at most 2000 * 5 ms = 10 s. The second message must not be sent before the first holds
  // its share, or the order of the two would be open.
  for (int i = 0; i < 2000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(held);

  Bson insert = Json(R"({"insert": "big", "$db": "tarnvale"})");
  bson_t docs, doc;
  bson_append_array_begin(insert.get(), "documents", -1, &docs);
  bson_append_document_begin(&docs, "0", -1, &doc);
  bson_append_utf8(&doc, "pad", -1, pad.data(), static_cast<int>(pad.size()));
  bson_append_document_end(&docs, &doc);
  bson_append_array_end(insert.get(), &docs);
  ASSERT_TRUE(second.Send(OpMsg(BsonBytes(insert.get()))));
  // Each pad is 716,800 bytes, so two need 1,433,600 against a budget of 1,048,576. No reply
  // within 500 ms shows the second one waiting.
  EXPECT_FALSE(second.ReadReply(500)) << "two 700 KiB messages do not fit a 1 MiB budget at once";
  ASSERT_TRUE(bystander.Send(OpMsg(JsonBytes(R"({"ping": 1, "$db": "admin"})"))));
  auto pong = bystander.ReadReply();
  ASSERT_TRUE(pong) << "a small message needs no share";
  EXPECT_EQ(ReplyCode(*pong), 0);

  // The hook returns, the first command is answered and its share comes back, which lets the
  // second message in. That is why the replies are read in this order.
  release = true;
  auto first_reply = first.ReadReply(10000);
  ASSERT_TRUE(first_reply);
  EXPECT_EQ(ReplyCode(*first_reply), 0);
  auto second_reply = second.ReadReply(10000);
  ASSERT_TRUE(second_reply) << "the waiting message goes on once the share is back";
  EXPECT_EQ(ReplyCode(*second_reply), 0);
  ASSERT_TRUE(bystander.Send(OpMsg(JsonBytes(R"({"count": "big", "$db": "tarnvale"})"))));
  auto count = bystander.ReadReply();
  ASSERT_TRUE(count);
  bson_t b;
  bson_iter_t it;
  ASSERT_TRUE(bson_init_static(&b, count->data(), count->size()) && bson_iter_init_find(&it, &b, "n"));
  // A count of 1 shows that the insert that waited was carried out once, with nothing lost or
  // repeated.
  EXPECT_EQ(bson_iter_as_int64(&it), 1);
  server.StopAndLog();
}

}  // namespace
}  // namespace docstore::testing
