#include "tarnvale-vpn-server/internal/core/cstp/cstp_tunnel.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/contain.h"

// A tunnel whose session has a newer one: told to end, then let go.
namespace tvpn::internal::core {

namespace asio = boost::asio;

namespace {

// The disconnect frame of a replaced tunnel: a reason byte, then its text.
constexpr char kReplacedReason[] = "\xb0replaced by a new connection of the session";
constexpr auto kLingerTime = std::chrono::seconds(2);  // a replaced tunnel's last bytes and the client's

}  // namespace

// A new tunnel of the session took this one's place: the client is told
// to end instead of reconnecting (which would take the session back), and
// nothing it still sends is acted on.
void CstpTunnel::Dismiss() {
  const auto unsent = backlog_.Unsent();
  std::vector<uint8_t> out(unsent.begin(), unsent.end());
  backlog_.Clear();
  io_.out = &out;
  uint8_t frame[kCstpHeaderSize + sizeof kReplacedReason - 1];
  PutCstpHeader(frame, sizeof frame - kCstpHeaderSize, kFrameDisconnect);
  std::memcpy(frame + kCstpHeaderSize, kReplacedReason, sizeof kReplacedReason - 1);
  ERR_clear_error();
  if (SSL_write(ssl_, frame, sizeof frame) > 0) (void)SSL_shutdown(ssl_);
  ERR_clear_error();
  io_.out = &Local().out;
  const int fd = sock_.release();
  asio::co_spawn(ex_, Linger(shared_from_this(), std::make_shared<Descriptor>(ex_, fd), std::move(out)),
                 tv::async::LogFailure("cstp: replaced tunnel"));
}

// Sends the last bytes, closes the sending side, and reads and drops what
// the client still sends until it closes or the time is up.
asio::awaitable<void> CstpTunnel::Linger(Self self, std::shared_ptr<Descriptor> sock, std::vector<uint8_t> out) {
  asio::steady_timer limit(ex_);
  limit.expires_after(kLingerTime);
  limit.async_wait([sock](boost::system::error_code ec) {
    if (!ec) sock->close(ec);
  });
  const int fd = sock->native_handle();
  std::size_t off = 0;
  bool waited_ok = true;
  while (off < out.size() && waited_ok) {
    const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    auto [ec] = co_await sock->async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
    waited_ok = !ec && sock->is_open();
  }
  if (!sock->is_open()) co_return;
  (void)::shutdown(fd, SHUT_WR);
  uint8_t sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    auto [ec] = co_await sock->async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || !sock->is_open()) co_return;
  }
  limit.cancel();
  boost::system::error_code ec;
  sock->close(ec);
}

}  // namespace tvpn::internal::core
