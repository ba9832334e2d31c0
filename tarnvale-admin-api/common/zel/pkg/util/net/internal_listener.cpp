/*
 * Passes connections from PutConn to Accept through a queue under a mutex, with a timer as the
 * wake-up signal. PutConn and Close change the state under the lock and call Wake after releasing
 * it; Accept checks the state again after each wake-up. It looks at the queue before the closed
 * flag, which is why queued connections outlast Close.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/net/internal_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tadmin::common::zel::pkg::util::net {

namespace asio = boost::asio;

struct InternalListener::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer timer;  // cancelled to wake Accept
};

InternalListener::InternalListener(asio::any_io_executor ex)
    : ex_(std::move(ex)), waiter_(std::make_shared<Waiter>(ex_)) {}

InternalListener::~InternalListener() = default;

std::shared_ptr<InternalListener> NewInternalListener(asio::any_io_executor ex) {
  return std::make_shared<InternalListener>(std::move(ex));
}

// The posted handler holds its own reference to the waiter, so it may run after the listener is
// gone.
void InternalListener::Wake() {
  // The timer belongs to the listener's executor; PutConn may run elsewhere.
  asio::post(ex_, [w = waiter_] { w->timer.cancel(); });
}

asio::awaitable<errors::Result<std::shared_ptr<Conn>>> InternalListener::Accept() {
  auto self = shared_from_this();
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        auto c = std::move(queue_.front());
        queue_.pop_front();
        co_return c;
      }
      if (closed_) co_return errors::Fail(std::string(kErrListenerClosed));
    }
    // The lock is released before suspending. On an executor that runs one handler at a time, the
    // posted cancel cannot fall between the check above and this wait, where it would be lost.
    co_await waiter_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

errors::Result<void> InternalListener::PutConn(std::shared_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::Fail(std::string(kErrPutConnClosed));
    // With 127 queued the new one becomes the 128th; with 128 conn stays set and is closed below,
    // outside the lock.
    if (queue_.size() < kInternalListenerBacklog) {
      queue_.push_back(std::move(conn));
      conn = nullptr;
    }
  }
  if (conn) {
    conn->Close();
    return {};
  }
  Wake();
  return {};
}

void InternalListener::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  Wake();
}

}  // namespace tadmin::common::zel::pkg::util::net
