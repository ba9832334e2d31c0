#include "tarnvale-vpn-server/internal/core/cstp/cstp_tunnel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

// What the socket did not take of a batch: kept in order and written out
// as the socket drains, while the device reader and the socket reader (whose
// answers land here too) wait past a limit.
namespace tvpn::internal::core {

namespace asio = boost::asio;

// Sends the batch in one call; what the socket does not take waits in
// the backlog for the writer.
void CstpTunnel::Flush() {
  auto& out = *io_.out;
  if (out.empty()) return;
  if (closing_) {
    out.clear();
    return;
  }
  if (!backlog_.Empty()) {
    backlog_.Append(out);
    out.clear();
    return;
  }
  ssize_t n = ::send(sock_.native_handle(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      out.clear();
      End(fmt::format("socket write: {}", std::strerror(errno)));
      return;
    }
    n = 0;
  }
  if (static_cast<std::size_t>(n) < out.size()) {
    backlog_.Append(std::span<const uint8_t>(out).subspan(static_cast<std::size_t>(n)));
    has_backlog_.Notify();
  }
  out.clear();
}

asio::awaitable<void> CstpTunnel::WriteBacklog(Self self) {
  const int fd = sock_.native_handle();
  while (!closing_) {
    co_await has_backlog_.Wait();
    while (!closing_ && !backlog_.Empty()) {
      auto [ec] = co_await sock_.async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec || closing_) break;
      const auto unsent = backlog_.Unsent();
      const ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        End(fmt::format("socket write: {}", std::strerror(errno)));
        break;
      }
      backlog_.Sent(static_cast<std::size_t>(n));
    }
    backlog_.Clear();
    drained_.Notify();
    reader_drained_.Notify();
  }
  co_await Finish(self);
}

}  // namespace tvpn::internal::core
