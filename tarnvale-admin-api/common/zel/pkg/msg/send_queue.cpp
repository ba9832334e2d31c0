/*
 * Passes messages from senders to a receiver through a bounded Asio channel, paired with a second
 * channel that is only ever closed. Send races room in the first against closure of the second,
 * TrySend takes room or gives up, and Receive hands messages out. Close sets a shared atomic flag
 * before it closes either channel, and the other operations check that flag, so messages still
 * buffered at that moment are dropped.
 */
#include "tarnvale-admin-api/common/zel/pkg/msg/send_queue.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tadmin::common::zel::pkg::msg {

namespace asio = boost::asio;

struct SendQueue::Impl {
  Impl(asio::any_io_executor ex, std::size_t capacity) : ch(ex, capacity), closed_ch(ex, 0) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Message)> ch;
  // Never sent on; closing it releases every sender waiting for room.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> closed_ch;
  std::atomic<bool> closed{false};
};

SendQueue::SendQueue(asio::any_io_executor ex, std::size_t capacity)
    : impl_(std::make_unique<Impl>(std::move(ex), capacity)) {}

SendQueue::~SendQueue() = default;

asio::awaitable<util::errors::Result<void>> SendQueue::Send(Message m) {
  if (impl_->closed) co_return util::errors::Fail(util::errors::Eof());
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code none;
  auto r = co_await (impl_->ch.async_send(none, std::move(m), asio::as_tuple(asio::use_awaitable)) ||
                     impl_->closed_ch.async_receive(asio::as_tuple(asio::use_awaitable)));
  // Index 0 means the send finished first, index 1 that closed_ch ended the wait. A send that
  // completes while the queue is closing also reports EOF, because Receive hands out nothing once
  // the flag is set.
  if (r.index() != 0 || std::get<0>(std::get<0>(r)) || impl_->closed) co_return util::errors::Fail(util::errors::Eof());
  co_return util::errors::Result<void>{};
}

SendQueue::TryResult SendQueue::TrySend(Message m) {
  if (impl_->closed) return TryResult::kClosed;
  if (impl_->ch.try_send(boost::system::error_code{}, std::move(m))) return TryResult::kSent;
  // A refused try_send does not say why, so the flag is read again to tell a full queue from one
  // closed since the first check.
  return impl_->closed ? TryResult::kClosed : TryResult::kFull;
}

asio::awaitable<std::optional<Message>> SendQueue::Receive() {
  std::tuple<boost::system::error_code, Message> r =
      co_await impl_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  std::optional<Message> out;
  if (!std::get<0>(r) && !impl_->closed) out.emplace(std::move(std::get<1>(r)));
  co_return out;
}

void SendQueue::Close() {
  // The exchange lets the first caller alone close the channels; repeated calls return here.
  if (impl_->closed.exchange(true)) return;
  impl_->closed_ch.close();
  impl_->ch.close();
}

bool SendQueue::Closed() const { return impl_->closed; }

}  // namespace tadmin::common::zel::pkg::msg
