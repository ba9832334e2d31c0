#include "tarnvale-vpn-server/internal/session/async_mutex.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tvpn::internal::session {
namespace asio = boost::asio;

// The token is the one message a channel of capacity 1 can hold: sending
// it takes the lock, receiving it gives the lock to the next sender.
struct AsyncMutex::Impl {
  asio::experimental::basic_concurrent_channel<asio::system_executor, asio::experimental::channel_traits<>,
                                               void(boost::system::error_code)>
      ch{asio::system_executor{}, 1};
};

AsyncMutex::AsyncMutex() : impl_(std::make_unique<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  co_await impl_->ch.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::Unlock() { impl_->ch.try_receive([](boost::system::error_code) {}); }

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    Unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::Unlock() {
  if (m_) m_->Unlock();
  m_ = nullptr;
}

}  // namespace tvpn::internal::session
