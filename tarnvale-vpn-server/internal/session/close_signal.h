#pragma once
// A one-shot signal that any number of tasks await; firing it wakes them
// all, and a later wait returns at once.
#include <atomic>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>

namespace tvpn::internal::session {

class CloseSignal {
 public:
  CloseSignal() : ch_(boost::asio::system_executor{}, 0) {}
  CloseSignal(const CloseSignal&) = delete;
  CloseSignal& operator=(const CloseSignal&) = delete;

  // Idempotent.
  void Close() {
    closed_.store(true, std::memory_order_release);
    ch_.close();
  }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Completes when the signal fires (or has fired).
  boost::asio::awaitable<void> Wait();

 private:
  std::atomic<bool> closed_{false};
  boost::asio::experimental::basic_concurrent_channel<boost::asio::system_executor,
                                                      boost::asio::experimental::channel_traits<>,
                                                      void(boost::system::error_code)>
      ch_;
};

}  // namespace tvpn::internal::session
