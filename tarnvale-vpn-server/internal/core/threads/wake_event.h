#pragma once
// A wake-up between the tasks of one thread; a notification without a
// waiter is kept for the next wait. Only the data path's sources include it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tvpn::internal::core {

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  boost::asio::awaitable<void> Wait() {
    if (!set_) {
      timer_.expires_at(boost::asio::steady_timer::time_point::max());
      (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    set_ = false;
  }
  void Notify() {
    set_ = true;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace tvpn::internal::core
