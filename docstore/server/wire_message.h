#pragma once
// MongoDB wire protocol framing: OP_MSG, and OP_QUERY/OP_REPLY for the
// legacy handshake. Pure parsing and building, no I/O.
#include "docstore/engine/engine.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace docstore::server {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpQuery = 2004;
inline constexpr int32_t kOpMsg = 2013;

inline constexpr uint32_t kMsgChecksumPresent = 1u << 0;
inline constexpr uint32_t kMsgMoreToCome = 1u << 1;
inline constexpr uint32_t kMsgExhaustAllowed = 1u << 16;

inline constexpr int32_t kHeaderSize = 16;
inline constexpr int32_t kMaxMessageSize = 48000000;
inline constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
// Until a connection has logged in (when users are configured), no message
// may be longer: the handshake and the login are small.
inline constexpr int32_t kMaxMessageBeforeLogin = 64 * 1024;

struct MessageHeader {
  int32_t message_length = 0;
  int32_t request_id = 0;
  int32_t response_to = 0;
  int32_t op_code = 0;
};

// Reads the 16-byte header; the length is checked against the limits.
Result<MessageHeader> ParseHeader(std::span<const uint8_t> bytes);

// A command as the dispatcher sees it, whatever the framing.
struct Request {
  int32_t op_code = 0;
  int32_t request_id = 0;
  bool more_to_come = false;  // OP_MSG: the client wants no reply
  std::string db;             // from $db (OP_MSG) or the namespace (OP_QUERY)
  Doc command;                // body with document sequences folded in as arrays
  // The first string value that is not UTF-8: the command is refused once
  // its names are checked (a bad name answers InvalidNamespace instead).
  std::optional<Error> bad_string;
};

// body: the message after the header.
Result<Request> ParseRequest(const MessageHeader& header, std::span<const uint8_t> body);

std::vector<uint8_t> BuildMsgReply(int32_t request_id, int32_t response_to, const bson_t* reply);
std::vector<uint8_t> BuildOpReply(int32_t request_id, int32_t response_to, const bson_t* reply);

}  // namespace docstore::server
