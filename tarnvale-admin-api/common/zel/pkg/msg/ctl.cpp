/*
 * Turns messages into length-prefixed frames and back. On the way out, Pack marshals the record
 * held by the variant and puts the type byte and length in front. On the way in, ReadFrame takes
 * one frame off the stream and DecodeFrame picks the decoder from a table derived from Message.
 * ReadFrame checks type and length before it reads a body, so after such a refusal the rest of
 * that frame is still in the stream.
 */
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"

#include <array>
#include <cstring>
#include <utility>

namespace tadmin::common::zel::pkg::msg {

namespace asio = boost::asio;

namespace {

using Decoder = Result<Message> (*)(std::string_view body);

template <class T>
Result<Message> DecodeAs(std::string_view body) {
  T rec{};
  if (auto r = jsonx::Unmarshal(body, rec); !r) return std::unexpected(r.error());
  return Message(std::move(rec));
}

// Type byte -> decoder of its record; built once, read-only afterwards.
const std::array<Decoder, 256>& Registry() {
  // Slots of bytes no record claims stay null, which is how an unknown type is detected. Two
  // records sharing a kTypeByte would compile, and the later one in Message would take the slot.
  static const std::array<Decoder, 256> table = [] {
    std::array<Decoder, 256> t{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((t[static_cast<unsigned char>(std::variant_alternative_t<I, Message>::kTypeByte)] =
            &DecodeAs<std::variant_alternative_t<I, Message>>),
       ...);
    }(std::make_index_sequence<std::variant_size_v<Message>>());
    return t;
  }();
  return table;
}

}  // namespace

Result<std::string> Pack(const Message& m) {
  std::string body = std::visit([](const auto& r) { return jsonx::Marshal(r); }, m);
  if (static_cast<std::int64_t>(body.size()) > kMaxMsgLength) return util::errors::Fail(std::string(kErrMaxMsgLength));
  std::string frame;
  // Nine header bytes: one for the type, eight for the length.
  frame.reserve(9 + body.size());
  frame.push_back(TypeByte(m));
  std::uint64_t len = body.size();
  // Highest byte first: a 300-byte body (0x012c) gives six zero bytes, then 01 and 2c.
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((len >> shift) & 0xff));
  frame += body;
  return frame;
}

asio::awaitable<Result<void>> WriteMsg(AsyncStream& s, const Message& m) {
  auto frame = Pack(m);
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await s.Write(std::as_bytes(std::span(frame->data(), frame->size())));
}

asio::awaitable<Result<RawFrame>> ReadFrame(AsyncStream& s) {
  // One read of one byte: a peer that sends garbage costs exactly that byte.
  std::byte type{0};
  auto n = co_await s.ReadSome(std::span(&type, 1));
  if (!n) co_return std::unexpected(n.error());
  RawFrame f;
  f.type = static_cast<char>(type);
  if (!Registry()[static_cast<unsigned char>(type)]) co_return util::errors::Fail(std::string(kErrMsgType));

  std::array<std::byte, 8> lenbuf{};
  auto got_len = co_await util::stream::ReadFull(s, lenbuf);
  if (!got_len) co_return std::unexpected(got_len.error());
  std::uint64_t raw = 0;
  for (auto b : lenbuf) raw = (raw << 8) | static_cast<std::uint8_t>(b);
  // A set top bit makes the length negative, which must be refused before the size_t cast below
  // turns it into a huge size. 10240 passes, 10241 fails.
  auto length = static_cast<std::int64_t>(raw);
  if (length > kMaxMsgLength) co_return util::errors::Fail(std::string(kErrMaxMsgLength));
  if (length < 0) co_return util::errors::Fail(std::string(kErrMsgLength));

  f.body.resize(static_cast<std::size_t>(length));
  auto bytes = std::as_writable_bytes(std::span(f.body.data(), f.body.size()));
  auto got_body = co_await util::stream::ReadFull(s, bytes);
  if (!got_body) co_return std::unexpected(got_body.error());
  co_return f;
}

Result<Message> DecodeFrame(const RawFrame& f) {
  // Looked up again because a RawFrame can also be built by hand, without ReadFrame's check.
  Decoder d = Registry()[static_cast<unsigned char>(f.type)];
  if (!d) return util::errors::Fail(std::string(kErrMsgType));
  return d(f.body);
}

asio::awaitable<Result<Message>> ReadMsg(AsyncStream& s) {
  auto f = co_await ReadFrame(s);
  if (!f) co_return std::unexpected(f.error());
  co_return DecodeFrame(*f);
}

}  // namespace tadmin::common::zel::pkg::msg
