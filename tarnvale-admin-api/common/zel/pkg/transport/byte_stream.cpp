/*
 * Repeats ReadSome until a buffer is full, telling a stream that ends between units from one cut
 * inside a unit.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/byte_stream.h"

#include "tarnvale-admin-api/common/zel/pkg/transport/stream_error.h"

namespace tadmin::common::zel::pkg::transport {

boost::asio::awaitable<Result<void>> ReadFull(ByteStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // If the data ends after 10 of 16 bytes, the error is kUnexpectedEof; before the first byte it
    // stays as reported.
    auto n = co_await stream.ReadSome(buffer.subspan(got));
    if (!n) {
      // Part of the buffer arrived: the peer stopped in the middle.
      if (got > 0 && IsEndOfData(n.error())) co_return std::unexpected(make_error_code(StreamError::kUnexpectedEof));
      co_return std::unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace tadmin::common::zel::pkg::transport
