/*
 * Turns the spans into Asio buffer descriptors and passes them to async_write one group at a time,
 * stopping at the first error.
 */
#pragma once
// Gathered writes on any Asio stream without allocating: the buffers go
// out in groups of a fixed size.
#include <array>
#include <cstddef>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tadmin::common::zel::pkg::util::stream {

template <typename S>
boost::asio::awaitable<boost::system::error_code> GatherWrite(S& s, std::span<const std::span<const std::byte>> bufs) {
  // With 70 non-empty buffers the writes carry 32, 32 and 6 descriptors.
  constexpr std::size_t kGroup = 32;
  std::array<boost::asio::const_buffer, kGroup> group;
  std::size_t i = 0;
  while (i < bufs.size()) {
    std::size_t n = 0;
    for (; i < bufs.size() && n < kGroup; ++i) {
      // Empty spans take up no slot, so a group holds only buffers with bytes to send.
      if (!bufs[i].empty()) group[n++] = boost::asio::const_buffer(bufs[i].data(), bufs[i].size());
    }
    // Only empty spans were left.
    if (n == 0) break;
    auto [ec, written] = co_await boost::asio::async_write(
        s, std::span<const boost::asio::const_buffer>(group.data(), n), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace tadmin::common::zel::pkg::util::stream
