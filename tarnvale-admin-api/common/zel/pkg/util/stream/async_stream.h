#pragma once
// A byte stream that the relay layers stack on one another (TCP, TLS, the
// stream cipher, multiplexed streams). Reads and writes are coroutines on
// the stream's own executor; one read and one write may be in progress at
// a time. With several I/O threads that executor should be a strand, so
// that a reader and a writer task never touch the stream at once.
#include <cstddef>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::util::stream {

using errors::Result;

class AsyncStream {
 public:
  virtual ~AsyncStream() = default;

  virtual boost::asio::any_io_executor GetExecutor() = 0;
  // Gives at least one byte, or an error (end of stream is errors::Eof()).
  // An empty buffer gives 0 at once.
  virtual boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) = 0;
  // Writes the whole buffer or fails.
  virtual boost::asio::awaitable<Result<void>> Write(std::span<const std::byte> buf) = 0;
  // Writes the buffers in order; streams over a socket send them in one
  // gathered write, others one Write each.
  virtual boost::asio::awaitable<Result<void>> WriteV(std::span<const std::span<const std::byte>> bufs);
  // Ends pending and later reads and writes with an error; safe to repeat.
  virtual void Close() = 0;
};

// Fills buf completely: end of stream before the first byte is Eof, after it
// UnexpectedEof.
boost::asio::awaitable<Result<void>> ReadFull(AsyncStream& s, std::span<std::byte> buf);

}  // namespace tadmin::common::zel::pkg::util::stream
