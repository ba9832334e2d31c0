#pragma once
// The small byte-stream interface the tunnel's layers stack on: a TCP or
// TLS connection, a multiplexed stream, or another layer (cipher,
// compression). One reader and one writer may run at the same time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace tadmin::common::zel::pkg::transport {

template <typename T>
using Result = std::expected<T, std::error_code>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // At least one byte (zero only for an empty buffer), or an error. The
  // orderly end of the peer's data is StreamError::kEof (stream_error.h).
  virtual boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) = 0;

  // Every byte, or an error.
  virtual boost::asio::awaitable<Result<void>> Write(std::span<const std::uint8_t> data) = 0;

  // Closes the connection underneath (layers without one of their own pass
  // it on or do nothing, as documented by each).
  virtual void Close() = 0;
};

// Fills the whole buffer; end of data before that is an error.
boost::asio::awaitable<Result<void>> ReadFull(ByteStream& stream, std::span<std::uint8_t> buffer);

}  // namespace tadmin::common::zel::pkg::transport
