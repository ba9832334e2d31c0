#pragma once
// Framing of the control messages: a type byte, the body length as a signed
// 64-bit big-endian number, then the JSON body (at most 10240 bytes).
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::msg {

using util::errors::Error;
using util::errors::Result;
using util::stream::AsyncStream;

inline constexpr std::int64_t kMaxMsgLength = 10240;

inline constexpr std::string_view kErrMsgType = "message type error";
inline constexpr std::string_view kErrMaxMsgLength = "message length exceed the limit";
inline constexpr std::string_view kErrMsgLength = "message length error";
inline constexpr std::string_view kErrMsgFormat = "message format error";

// The whole frame of a message; a body over the limit is refused.
Result<std::string> Pack(const Message& m);

// Writes one frame with a single write.
boost::asio::awaitable<Result<void>> WriteMsg(AsyncStream& s, const Message& m);

// A frame as read: its type byte (known to be registered) and its body.
struct RawFrame {
  char type = 0;
  std::string body;
};

// Reads exactly one frame and nothing after it.
boost::asio::awaitable<Result<RawFrame>> ReadFrame(AsyncStream& s);

// The record of the frame's type, filled from the body.
Result<Message> DecodeFrame(const RawFrame& f);

boost::asio::awaitable<Result<Message>> ReadMsg(AsyncStream& s);

// Fills the caller's record from the next frame of any registered type;
// keys of no field of that record are ignored.
template <MessageRecord T>
boost::asio::awaitable<Result<void>> ReadMsgInto(AsyncStream& s, T& out) {
  auto f = co_await ReadFrame(s);
  if (!f) co_return std::unexpected(f.error());
  co_return jsonx::Unmarshal(f->body, out);
}

}  // namespace tadmin::common::zel::pkg::msg
