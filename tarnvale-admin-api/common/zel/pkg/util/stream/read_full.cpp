/*
 * Loops over ReadSome, since one call may give fewer bytes than asked, until the buffer is full;
 * an empty buffer succeeds without a read.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::util::stream {

boost::asio::awaitable<Result<void>> ReadFull(AsyncStream& s, std::span<std::byte> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.ReadSome(buf.subspan(got));
    if (!n) {
      if (n.error().IsEof() && got > 0) co_return errors::Fail(errors::UnexpectedEof());
      co_return errors::Fail(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace tadmin::common::zel::pkg::util::stream
