#include "tarnvale-vpn-server/internal/session/close_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tvpn::internal::session {

boost::asio::awaitable<void> CloseSignal::Wait() {
  // Nothing is ever sent: the receive completes only when the channel closes.
  (void)co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace tvpn::internal::session
