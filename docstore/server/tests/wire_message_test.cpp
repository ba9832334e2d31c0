// Framing: document sequences fold into the command, checksums and flags
// are honoured, and malformed frames are refused instead of misread.
#include "docstore/server/wire_message.h"

#include <gtest/gtest.h>

#include <cstring>

namespace docstore::server {
namespace {

// Length -1 lets libbson measure the string itself. Text that fails to parse gives a null Doc and
// the error is dropped, so pass only valid JSON.
Doc Json(const char* json) {
  bson_error_t error;
  return Doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
}

// The string belongs to libbson and needs bson_free, so it is copied out first.
std::string ToJson(const bson_t* b) {
  char* s = bson_as_relaxed_extended_json(b, nullptr);
  std::string out = s;
  bson_free(s);
  return out;
}

// Lowest byte first, as the wire wants it: 2013 (0x7DD) goes out as DD 07 00 00.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutDoc(std::vector<uint8_t>& out, const bson_t* d) {
  out.insert(out.end(), bson_get_data(d), bson_get_data(d) + d->len);
}

// The message after its header, for ParseRequest.
std::vector<uint8_t> MsgBody(uint32_t flags, const bson_t* body, const char* seq_id = nullptr,
                             std::vector<const tv::bson::Document*> seq = {}) {
  // Flags take bytes 0 to 3, the section kind byte 4, and the body document starts at byte 5. The
  // malformed cases below patch these offsets directly.
  std::vector<uint8_t> out;
  Put32(out, flags);
  out.push_back(0);
  PutDoc(out, body);
  if (seq_id) {
    std::vector<uint8_t> section;
    section.insert(section.end(), seq_id, seq_id + std::strlen(seq_id) + 1);
    for (const bson_t* d : seq) PutDoc(section, d);
    out.push_back(1);
    // A sequence's size counts its own four bytes but not the kind byte before it. "documents"
    // with its NUL is 10 bytes and two {"x": 1} documents are 12 each, so 34 bytes are announced
    // as 38.
    Put32(out, static_cast<uint32_t>(section.size() + 4));
    out.insert(out.end(), section.begin(), section.end());
  }
  // It has to come last, because the parser takes the final four bytes off when this flag is set.
  if (flags & kMsgChecksumPresent) Put32(out, 0xdeadbeef);
  return out;
}

MessageHeader Header(int32_t op, size_t body_size) {
  return MessageHeader{static_cast<int32_t>(body_size + kHeaderSize), 7, 0, op};
}

TEST(WireMessage, DocumentSequencesFoldIntoTheCommand) {
  Doc body = Json(R"({"insert": "c", "$db": "tarnvale"})");
  Doc a = Json(R"({"x": 1})"), b = Json(R"({"x": 2})");
  // The flags are tried one at a time over the same content; the command must come out the same
  // each time, and only kMsgMoreToCome may set more_to_come.
  for (uint32_t flags : {0u, kMsgChecksumPresent, kMsgMoreToCome, kMsgExhaustAllowed}) {
    auto bytes = MsgBody(flags, body.get(), "documents", {a.get(), b.get()});
    auto req = ParseRequest(Header(kOpMsg, bytes.size()), bytes);
    ASSERT_TRUE(req) << flags << ": " << req.error().message;
    EXPECT_EQ(req->db, "tarnvale");
    EXPECT_EQ(req->more_to_come, flags == kMsgMoreToCome);
    EXPECT_EQ(ToJson(req->command.get()),
              R"({ "insert" : "c", "$db" : "tarnvale", "documents" : [ { "x" : 1 }, { "x" : 2 } ] })");
  }
}

TEST(WireMessage, LegacyQueryUnwrapsTheCommand) {
  Doc query = Json(R"({"$query": {"isMaster": 1, "client": {"driver": "x"}}, "$readPreference": {"mode": "primaryPreferred"}})");
  std::vector<uint8_t> bytes;
  Put32(bytes, 0);
  const char ns[] = "admin.$cmd";
  // sizeof counts the terminating NUL, which the parser needs to find the end of the namespace.
  bytes.insert(bytes.end(), ns, ns + sizeof ns);
  Put32(bytes, 0);
  Put32(bytes, static_cast<uint32_t>(-1));
  PutDoc(bytes, query.get());
  auto req = ParseRequest(Header(kOpQuery, bytes.size()), bytes);
  ASSERT_TRUE(req) << req.error().message;
  EXPECT_EQ(req->db, "admin");
  // Only the document inside $query becomes the command; $readPreference beside it is gone.
  EXPECT_EQ(ToJson(req->command.get()), R"({ "isMaster" : 1, "client" : { "driver" : "x" } })");
}

TEST(WireMessage, MalformedFramesAreRefused) {
  Doc body = Json(R"({"ping": 1, "$db": "admin"})");
  auto good = MsgBody(0, body.get());
  struct Case {
    const char* fault;
    std::vector<uint8_t> bytes;
    int32_t op = kOpMsg;
  };
  std::vector<Case> cases;
  // The length prefix is untouched, so it now claims three bytes more than are left.
  cases.push_back({"truncated body document", {good.begin(), good.end() - 3}});
  auto unknown_flag = good;
  unknown_flag[0] = 0x04;  // a required bit nobody defined
  cases.push_back({"unknown required flag", unknown_flag});
  auto bad_kind = good;
  bad_kind[4] = 7;
  cases.push_back({"unknown section kind", bad_kind});
  // A fresh kind byte 0 and the body from offset 5 on, without the flags, make a second section
  // that is well formed in itself.
  auto two_bodies = good;
  two_bodies.push_back(0);
  two_bodies.insert(two_bodies.end(), good.begin() + 5, good.end());
  cases.push_back({"two body sections", two_bodies});
  auto bad_length = good;
  // The low byte of the length goes from 30 to 255, while 30 bytes remain from there.
  bad_length[5] = 0xFF;  // body claims more bytes than the frame holds
  cases.push_back({"document longer than the frame", bad_length});
  // These four bytes are valid flags with no section after them, so parsing gets as far as the
  // check for a missing body.
  cases.push_back({"no body at all", {0, 0, 0, 0}});
  // The bytes are a good OP_MSG, so the refusal can come only from the opcode.
  cases.push_back({"legacy insert opcode", good, 2002});
  for (const auto& c : cases) {
    auto req = ParseRequest(Header(c.op, c.bytes.size()), c.bytes);
    EXPECT_FALSE(req) << c.fault;
  }
  // Sixteen bytes with length 0x7FFFFFFF and opcode 2013: the header is complete, so only the
  // length limit can refuse it.
  std::vector<uint8_t> huge_header = {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0xDD, 0x07, 0, 0};
  EXPECT_FALSE(ParseHeader(huge_header)) << "message length above the maximum";
}

TEST(WireMessage, RepliesCarryTheRequestId) {
  Doc reply = Json(R"({"ok": 1.0})");
  auto msg = BuildMsgReply(5, 7, reply.get());
  auto header = ParseHeader(msg);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->message_length, static_cast<int32_t>(msg.size()));
  EXPECT_EQ(header->response_to, 7);
  EXPECT_EQ(header->op_code, kOpMsg);
  auto legacy = BuildOpReply(6, 9, reply.get());
  auto legacy_header = ParseHeader(legacy);
  ASSERT_TRUE(legacy_header);
  EXPECT_EQ(legacy_header->op_code, kOpReply);
  EXPECT_EQ(legacy_header->response_to, 9);
  // The 20 bytes are flags (4), cursor id (8), starting position (4) and document count (4).
  EXPECT_EQ(legacy.size(), kHeaderSize + 20 + reply->len);
}

}  // namespace
}  // namespace docstore::server
