#pragma once
// A lock for coroutines: waiting suspends the task instead of blocking its
// thread, so it may be held across a store call or any other co_await.
// Waiters are served in arrival order.
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tvpn::internal::session {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    ~Guard() { Unlock(); }
    void Unlock();

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> Lock();

 private:
  void Unlock();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvpn::internal::session
