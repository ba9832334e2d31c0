/*
 * Matches replies to requests by reply type and lane key. Do registers a fresh slot, sends the
 * request through the shared SendQueue and waits for the reply, the timeout or cancellation.
 * Dispatch looks the slot up and fills it without waiting. The mutex guards the registry alone,
 * and shared ownership keeps a slot alive for a dispatcher that found it just before Do removed
 * it.
 */
#include "tarnvale-admin-api/common/zel/pkg/msg/transporter.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tadmin::common::zel::pkg::msg {

namespace asio = boost::asio;

// One exchange's reply slot: the first reply fills it, any later one is
// refused without waiting.
struct ReplyQueue {
  explicit ReplyQueue(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, Message)> ch;
  // Stays set after the reply has been taken. The channel's capacity of one would not be enough,
  // since it has room again once the waiter has read.
  std::atomic<bool> filled{false};
};

namespace {

class TransporterImpl final : public MessageTransporter {
 public:
  explicit TransporterImpl(std::shared_ptr<SendQueue> send_ch) : send_ch_(std::move(send_ch)) {}

  bool Dispatch(Message m, std::string_view lane_key) override {
    std::string type(TypeName(m));
    return DispatchWithType(std::move(m), type, lane_key);
  }

  bool DispatchWithType(Message m, std::string_view msg_type, std::string_view lane_key) override {
    std::shared_ptr<ReplyQueue> q;
    {
      std::shared_lock lock(mu_);
      auto t = registry_.find(msg_type);
      if (t == registry_.end()) return false;
      auto l = t->second.find(lane_key);
      if (l == t->second.end()) return false;
      q = l->second;
    }
    // Outside the lock: the exchange may have ended meanwhile, and a full
    // slot must not stall the read loop that delivers.
    if (q->filled.exchange(true)) return false;
    // Still false when Do has closed the channel since the lookup, so the caller learns that the
    // reply was not delivered.
    return q->ch.try_send(boost::system::error_code{}, std::move(m));
  }

  asio::awaitable<util::errors::Result<Message>> Do(std::chrono::steady_clock::duration timeout, Message req,
                                                    std::string lane_key, std::string reply_type) override {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto q = std::make_shared<ReplyQueue>(ex);
    // Registered before sending, so that even an immediate reply finds its slot.
    Register(reply_type, lane_key, q);

    auto sent = co_await Send(std::move(req));
    if (!sent) {
      Unregister(reply_type, lane_key, q);
      co_return std::unexpected(sent.error());
    }

    // The timeout starts once the queue has accepted the request; time spent waiting for room does
    // not count.
    asio::steady_timer deadline(ex, timeout);
    // Whichever finishes first cancels the other: index 0 is the reply, index 1 the timer.
    auto r = co_await (q->ch.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    Unregister(reply_type, lane_key, q);

    if (r.index() == 0) {
      auto& [ec, reply] = std::get<0>(r);
      if (!ec) co_return std::move(reply);
      co_return util::errors::Fail(util::errors::Canceled());
    }
    auto [ec] = std::get<1>(r);
    // A timer that expires normally reports no error; an error means the wait was cancelled from
    // outside.
    if (ec) co_return util::errors::Fail(util::errors::Canceled());
    co_return util::errors::Fail(util::errors::DeadlineExceeded());
  }

  asio::awaitable<util::errors::Result<void>> Send(Message m) override { return send_ch_->Send(std::move(m)); }

 private:
  void Register(const std::string& type, const std::string& lane, std::shared_ptr<ReplyQueue> q) {
    std::unique_lock lock(mu_);
    registry_[type][lane] = std::move(q);  // replaces an earlier exchange on the lane
  }

  // Removes the lane only while it still holds this exchange's queue: a
  // later Do on the same lane keeps its registration.
  void Unregister(const std::string& type, const std::string& lane, const std::shared_ptr<ReplyQueue>& q) {
    {
      std::unique_lock lock(mu_);
      auto t = registry_.find(type);
      if (t != registry_.end()) {
        auto l = t->second.find(lane);
        if (l != t->second.end() && l->second == q) t->second.erase(l);
      }
    }
    // Done even when the lane belongs to a later exchange, so a dispatcher still holding this slot
    // is refused.
    q->ch.close();
  }

  std::shared_ptr<SendQueue> send_ch_;
  // Outer key is the reply type, inner key the lane. The transparent std::less<> lets Dispatch
  // search by string_view without building strings.
  std::map<std::string, std::map<std::string, std::shared_ptr<ReplyQueue>, std::less<>>, std::less<>> registry_;
  std::shared_mutex mu_;
};

}  // namespace

std::shared_ptr<MessageTransporter> NewMessageTransporter(std::shared_ptr<SendQueue> send_ch) {
  return std::make_shared<TransporterImpl>(std::move(send_ch));
}

}  // namespace tadmin::common::zel::pkg::msg
