/*
 * Turns the bytes of a wire message into a Request, and a reply document into bytes, working only
 * on buffers in memory. ParseHeader reads and bounds the 16-byte header; ParseRequest then takes
 * the bytes after it and chooses ParseMsg or ParseQuery by opcode. Both run BsonAt over a document
 * before they wrap it in a static bson_t, which merely views the caller's buffer. For replies,
 * BuildMsgReply and BuildOpReply lay out their payload and Frame puts the header in front.
 */
#include "docstore/server/wire_message.h"

#include "docstore/engine/bson_check.h"
#include "docstore/storage/error_codes.h"

#include <cstring>

namespace docstore::server {
namespace {

using codes::Failure;

// The bytes are joined as unsigned values, since shifting a high top byte into a signed int could
// overflow. The caller must have checked that four bytes are there, and must expect a negative
// result.
int32_t ReadInt32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

void WriteInt32(std::vector<uint8_t>& out, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void WriteInt64(std::vector<uint8_t>& out, int64_t value) {
  auto v = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::unexpected<Error> Malformed(std::string what) {
  return Failure(codes::kFailedToParse, "invalid message: " + what);
}

// A BSON document at p with at most `left` bytes available; returns its size.
Result<int32_t> BsonAt(const uint8_t* p, size_t left, std::optional<Error>* bad_string) {
  // Five bytes is the smallest BSON document: a four-byte length and the closing zero.
  if (left < 5) return Malformed("truncated document");
  int32_t size = ReadInt32(p);
  // The signed comparison comes first, so a negative length is refused before the cast could turn
  // it into a huge size.
  if (size < 5 || static_cast<size_t>(size) > left) return Malformed("bad document length");
  // The check gets the document's declared size, not everything that is left, because further
  // sections or documents may follow it.
  if (auto checked = CheckBson(p, static_cast<size_t>(size), kMaxBsonDepth, bad_string); !checked) {
    return std::unexpected(checked.error());
  }
  return size;
}

std::vector<uint8_t> Frame(int32_t request_id, int32_t response_to, int32_t op_code,
                           std::vector<uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + payload.size());
  // The length on the wire includes the header itself: a 30-byte payload is announced as 46.
  WriteInt32(out, static_cast<int32_t>(kHeaderSize + payload.size()));
  WriteInt32(out, request_id);
  WriteInt32(out, response_to);
  WriteInt32(out, op_code);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void AppendBson(std::vector<uint8_t>& out, const bson_t* doc) {
  const uint8_t* data = bson_get_data(doc);
  out.insert(out.end(), data, data + doc->len);
}

// A missing $db, or one that is not a string, gives an empty name and no error, so ParseMsg still
// succeeds and its caller has to deal with an empty db.
std::string DbOf(const bson_t* cmd) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, cmd, "$db") && BSON_ITER_HOLDS_UTF8(&it)) {
    return bson_iter_utf8(&it, nullptr);
  }
  return {};
}

Result<Request> ParseMsg(const MessageHeader& header, std::span<const uint8_t> body) {
  if (body.size() < 4) return Malformed("OP_MSG without flags");
  auto flags = static_cast<uint32_t>(ReadInt32(body.data()));
  // Unknown required bits (0-15) must be refused; optional bits are ignored.
  if (flags & 0xFFFCu) return Malformed("unsupported OP_MSG flag bits");
  size_t end = body.size();
  if (flags & kMsgChecksumPresent) {
    // Four bytes of flags and four of trailer are the minimum. With only 6 bytes, end would drop
    // to 2, inside the flags.
    if (end < 8) return Malformed("OP_MSG checksum missing");
    end -= 4;  // CRC-32C trailer: TCP already protects the bytes on loopback
  }
  Request req;
  req.op_code = kOpMsg;
  req.request_id = header.request_id;
  req.more_to_come = (flags & kMsgMoreToCome) != 0;
  const uint8_t* body_doc = nullptr;
  int32_t body_size = 0;
  // Sequences are collected first and folded in after the loop, because the body section may come
  // after them. The entries point into the message buffer, so that buffer must stay alive until
  // the folding is done.
  std::vector<std::pair<std::string, std::vector<std::pair<const uint8_t*, int32_t>>>> sequences;
  size_t pos = 4;
  while (pos < end) {
    uint8_t kind = body[pos++];
    if (kind == 0) {
      if (body_doc) return Malformed("more than one body section");
      auto size = BsonAt(body.data() + pos, end - pos, &req.bad_string);
      if (!size) return std::unexpected(size.error());
      body_doc = body.data() + pos;
      body_size = *size;
      pos += *size;
    } else if (kind == 1) {
      if (end - pos < 4) return Malformed("truncated document sequence");
      int32_t seq_size = ReadInt32(body.data() + pos);
      // The size includes its own four bytes, so 5 is the least that leaves room for the NUL of an
      // identifier.
      if (seq_size < 5 || static_cast<size_t>(seq_size) > end - pos) {
        return Malformed("bad document sequence length");
      }
      size_t seq_end = pos + seq_size;
      size_t p = pos + 4;
      // The search stops at the end of this section. Finding a NUL here is what keeps the string
      // built below from reading past it.
      const void* nul = std::memchr(body.data() + p, 0, seq_end - p);
      if (!nul) return Malformed("document sequence without identifier");
      std::string id(reinterpret_cast<const char*>(body.data() + p));
      // The identifier becomes a field name of the command.
      if (!IsUtf8(id)) return Malformed("document sequence identifier not UTF-8");
      p += id.size() + 1;
      std::vector<std::pair<const uint8_t*, int32_t>> docs;
      while (p < seq_end) {
        // Bounded by the section's end, not the message's, so a document cannot run on into the
        // next section. Each accepted document is at least 5 bytes, so the loop moves forward.
        auto size = BsonAt(body.data() + p, seq_end - p, &req.bad_string);
        if (!size) return std::unexpected(size.error());
        docs.emplace_back(body.data() + p, *size);
        p += *size;
      }
      sequences.emplace_back(std::move(id), std::move(docs));
      pos = seq_end;
    } else {
      return Malformed("unknown section kind " + std::to_string(kind));
    }
  }
  if (!body_doc) return Malformed("OP_MSG without body");
  bson_t body_bson;
  bson_init_static(&body_bson, body_doc, body_size);
  if (sequences.empty()) {
    req.command = CopyDoc(&body_bson);
  } else {
    req.command = NewDoc();
    // The noinit variant adds to the document made just above instead of initialising it again.
    // The body's fields come first and the sequences follow, so the command name stays in front.
    bson_copy_to_excluding_noinit(&body_bson, req.command.get(), "", nullptr);
    for (auto& [id, docs] : sequences) {
      bson_t arr;
      bson_append_array_begin(req.command.get(), id.c_str(), -1, &arr);
      for (size_t i = 0; i < docs.size(); ++i) {
        bson_t d;
        bson_init_static(&d, docs[i].first, docs[i].second);
        // A BSON array is a document whose keys are "0", "1" and so on, hence the index as text.
        std::string key = std::to_string(i);
        bson_append_document(&arr, key.c_str(), -1, &d);
      }
      // The array is built in place inside the command, so it must be closed before the next
      // sequence is appended.
      bson_append_array_end(req.command.get(), &arr);
    }
  }
  req.db = DbOf(req.command.get());
  return req;
}

Result<Request> ParseQuery(const MessageHeader& header, std::span<const uint8_t> body) {
  // flags, fullCollectionName, numberToSkip, numberToReturn, query[, fields]
  if (body.size() < 4) return Malformed("OP_QUERY without flags");
  size_t pos = 4;
  const void* nul = std::memchr(body.data() + pos, 0, body.size() - pos);
  if (!nul) return Malformed("OP_QUERY without namespace");
  std::string ns(reinterpret_cast<const char*>(body.data() + pos));
  // Skips the namespace, its NUL and the two 32-bit numbers. For "admin.$cmd" that is 4 + 10 + 1 +
  // 8, so the query starts at byte 23.
  pos += ns.size() + 1 + 8;
  // Must come before BsonAt: the remaining length is computed unsigned and would wrap to a huge
  // value if pos were past the end.
  if (pos > body.size()) return Malformed("truncated OP_QUERY");
  Request req;
  auto size = BsonAt(body.data() + pos, body.size() - pos, &req.bad_string);
  if (!size) return std::unexpected(size.error());
  // Not echoed: the reply must itself be valid UTF-8.
  if (!IsUtf8(ns)) return Failure(codes::kInvalidNamespace, "Invalid namespace: not valid UTF-8");
  // The split is at the first dot and the whole rest must be $cmd: "admin.$cmd" gives db "admin",
  // while "a.b.$cmd" is refused.
  auto dot = ns.find('.');
  if (dot == std::string::npos || ns.substr(dot + 1) != "$cmd") {
    return Failure(codes::kCommandNotFound, "OP_QUERY is only supported for commands");
  }
  bson_t query;
  bson_init_static(&query, body.data() + pos, *size);
  req.op_code = kOpQuery;
  req.request_id = header.request_id;
  req.db = ns.substr(0, dot);
  // Drivers wrap the command as {$query: {...}, $readPreference: ...}.
  bson_iter_t it;
  // When $query is absent or not a document, the query as a whole is taken as the command.
  if (bson_iter_init_find(&it, &query, "$query") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    bson_t inner;
    bson_init_static(&inner, data, len);
    req.command = CopyDoc(&inner);
  } else {
    req.command = CopyDoc(&query);
  }
  return req;
}

}  // namespace

Result<MessageHeader> ParseHeader(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return Malformed("short header");
  MessageHeader h;
  h.message_length = ReadInt32(bytes.data());
  h.request_id = ReadInt32(bytes.data() + 4);
  h.response_to = ReadInt32(bytes.data() + 8);
  h.op_code = ReadInt32(bytes.data() + 12);
  // A negative length fails the lower bound too. The upper bound is inclusive, so exactly 48000000
  // is accepted.
  if (h.message_length < kHeaderSize || h.message_length > kMaxMessageSize) {
    return Malformed("message length " + std::to_string(h.message_length));
  }
  return h;
}

// The parsers take their limits from the size of body, not from header.message_length, so the span
// must hold exactly the bytes of this one message; extra ones would be read as another section.
Result<Request> ParseRequest(const MessageHeader& header, std::span<const uint8_t> body) {
  switch (header.op_code) {
    case kOpMsg: return ParseMsg(header, body);
    case kOpQuery: return ParseQuery(header, body);
    default:
      return Failure(codes::kCommandNotFound,
                     "unsupported opcode " + std::to_string(header.op_code));
  }
}

std::vector<uint8_t> BuildMsgReply(int32_t request_id, int32_t response_to, const bson_t* reply) {
  std::vector<uint8_t> payload;
  // Four bytes of flags and one section kind byte precede the document.
  payload.reserve(5 + reply->len);
  WriteInt32(payload, 0);  // flags
  payload.push_back(0);    // body section
  AppendBson(payload, reply);
  return Frame(request_id, response_to, kOpMsg, std::move(payload));
}

std::vector<uint8_t> BuildOpReply(int32_t request_id, int32_t response_to, const bson_t* reply) {
  std::vector<uint8_t> payload;
  payload.reserve(20 + reply->len);
  WriteInt32(payload, 8);  // AwaitCapable
  WriteInt64(payload, 0);  // cursor id
  WriteInt32(payload, 0);  // starting from
  // The count must agree with the single document appended next.
  WriteInt32(payload, 1);  // number returned
  AppendBson(payload, reply);
  return Frame(request_id, response_to, kOpReply, std::move(payload));
}

}  // namespace docstore::server
