#pragma once
// A signal that is closed once, from any thread, and that loops wait on.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tadmin::common::zel::pkg::util::wait {

class StopSignal {
 public:
  class Subscription;

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Idempotent. Runs every subscribed callback once, outside the lock.
  void Close();
  bool IsClosed() const;

  // Runs `on_close` when the signal closes (at once when it already is).
  // The callback must not block; it usually posts to an executor.
  [[nodiscard]] Subscription Subscribe(std::function<void()> on_close);

 private:
  void Unsubscribe(std::uint64_t id);

  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// Ends the subscription when destroyed.
class StopSignal::Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

 private:
  friend class StopSignal;
  Subscription(StopSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
  StopSignal* signal_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace tadmin::common::zel::pkg::util::wait
