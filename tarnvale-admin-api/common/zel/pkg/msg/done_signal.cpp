/*
 * Keeps an atomic flag beside a concurrent channel: the flag answers IsClosed and late waiters,
 * and closing the channel wakes those already suspended.
 */
#include "tarnvale-admin-api/common/zel/pkg/msg/done_signal.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tadmin::common::zel::pkg::msg {

namespace asio = boost::asio;

// A channel nobody sends on: closing it completes every receive.
struct DoneSignal::Impl {
  explicit Impl(asio::any_io_executor ex) : ch(ex, 0) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  std::atomic<bool> closed{false};
};

DoneSignal::DoneSignal(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
DoneSignal::~DoneSignal() = default;

void DoneSignal::Close() {
  // The flag is set before the channel closes, and only the first caller gets past, so repeated
  // calls do nothing.
  if (impl_->closed.exchange(true)) return;
  impl_->ch.close();
}

bool DoneSignal::IsClosed() const { return impl_->closed; }

asio::awaitable<void> DoneSignal::Wait() {
  if (impl_->closed) co_return;
  // as_tuple hands the close error back as a value, so the waiter resumes normally instead of by
  // exception.
  co_await impl_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tadmin::common::zel::pkg::msg
