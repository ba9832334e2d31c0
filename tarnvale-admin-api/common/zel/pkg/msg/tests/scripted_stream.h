/*
 * Lets a test decide when a peer's bytes arrive and when a write completes. Feed queues strings on
 * one channel, and ReadSome unpacks them into a byte buffer that outlives the call; a gated Write
 * first takes a permit that AllowWrites put on a second channel. CloseInput ends the reading
 * alone, while Close also fails writes waiting at the gate.
 */
#pragma once
// AsyncStream driven by a test: reads wait for bytes the test feeds, writes
// are recorded and, when gated, wait until the test lets one through.
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace relaytest {

namespace errors = tadmin::common::zel::pkg::util::errors;

class ScriptedStream : public tadmin::common::zel::pkg::util::stream::AsyncStream {
 public:
  explicit ScriptedStream(boost::asio::io_context& io, bool gated = false)
      : io_(io), input_(io, 1024), gate_(io, 1024), gated_(gated) {}

  void Feed(std::string bytes) { input_.try_send(boost::system::error_code{}, std::move(bytes)); }
  void CloseInput() { input_.close(); }
  void AllowWrites(int n) {
    for (int i = 0; i < n; ++i) gate_.try_send(boost::system::error_code{});
  }

  boost::asio::any_io_executor GetExecutor() override { return io_.get_executor(); }

  boost::asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    // A loop and not a single check, because an empty string may be fed, and returning zero bytes
    // would look like a finished read.
    while (pending_.empty()) {
      auto [ec, bytes] = co_await input_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return errors::Fail(errors::Eof());
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    // Bytes beyond the caller's buffer stay for the next call: after an 11-byte feed, a 9-byte
    // read leaves 2.
    std::size_t n = std::min(buf.size(), pending_.size());
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = static_cast<std::byte>(pending_.front());
      pending_.pop_front();
    }
    co_return n;
  }

  boost::asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    if (gated_) {
      // Each write uses up one permit, and permits granted ahead of time wait in the channel.
      auto [ec] = co_await gate_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return errors::Fail(errors::Error("closed"));
    }
    writes.emplace_back(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return errors::Result<void>{};
  }

  void Close() override {
    input_.close();
    gate_.close();
  }

  std::vector<std::string> writes;

 private:
  boost::asio::io_context& io_;
  boost::asio::experimental::channel<void(boost::system::error_code, std::string)> input_;
  boost::asio::experimental::channel<void(boost::system::error_code)> gate_;
  bool gated_;
  std::deque<char> pending_;
};

}  // namespace relaytest
