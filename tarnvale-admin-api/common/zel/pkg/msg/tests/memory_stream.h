/*
 * Serves its input through a cursor that ReadSome advances and Consumed reports, so a test can
 * tell how far a reader went. No call suspends: reads finish at once, and give EOF when the input
 * is used up. Writes leave the cursor alone, and Close has no effect on either side.
 */
#pragma once
// In-memory AsyncStream for codec tests: reads come from a fixed input (at
// most `chunk` bytes per read), writes are recorded one entry per call.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace relaytest {

namespace errors = tadmin::common::zel::pkg::util::errors;

class MemoryStream : public tadmin::common::zel::pkg::util::stream::AsyncStream {
 public:
  MemoryStream(boost::asio::io_context& io, std::string input, std::size_t chunk = 1 << 20)
      : io_(io), input_(std::move(input)), chunk_(chunk) {}

  boost::asio::any_io_executor GetExecutor() override { return io_.get_executor(); }
  boost::asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    // Checked before the end of input, so an empty read succeeds even where a longer one would
    // give EOF.
    if (buf.empty()) co_return std::size_t{0};
    if (pos_ >= input_.size()) co_return errors::Fail(errors::Eof());
    // The smallest limit wins: a request for 9 bytes with a chunk of 1 returns 1.
    std::size_t n = std::min({buf.size(), chunk_, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    writes.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return errors::Result<void>{};
  }
  void Close() override {}

  std::size_t Consumed() const { return pos_; }
  std::vector<std::string> writes;

 private:
  boost::asio::io_context& io_;
  std::string input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace relaytest
