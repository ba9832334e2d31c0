/*
 * A mutex guards a closed flag and a map of callbacks keyed by id, so a callback is either taken
 * from the map by the one close that counts or run at once by a late subscriber.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/wait/stop_signal.h"

#include <utility>
#include <vector>

namespace tadmin::common::zel::pkg::util::wait {

void StopSignal::Close() {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard guard(mu_);
    if (closed_) return;
    closed_ = true;
    run.swap(callbacks_);
  }
  // Callbacks run in the order they were subscribed, with mu_ released, so one may call back into
  // this signal without deadlock.
  for (auto& [id, f] : run) f();
}

bool StopSignal::IsClosed() const {
  std::lock_guard guard(mu_);
  return closed_;
}

StopSignal::Subscription StopSignal::Subscribe(std::function<void()> on_close) {
  {
    std::lock_guard guard(mu_);
    if (!closed_) {
      std::uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(on_close));
      return Subscription(this, id);
    }
  }
  on_close();
  return Subscription();
}

void StopSignal::Unsubscribe(std::uint64_t id) {
  std::lock_guard guard(mu_);
  callbacks_.erase(id);
}

// Taking the pointer leaves the source empty, so its destructor unsubscribes nothing.
StopSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (signal_) signal_->Unsubscribe(id_);
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

StopSignal::Subscription::~Subscription() {
  if (signal_) signal_->Unsubscribe(id_);
}

}  // namespace tadmin::common::zel::pkg::util::wait
