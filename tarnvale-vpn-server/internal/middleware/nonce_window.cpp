/*
 * Admit works under the mutex: it drops expired entries, looks the nonce up, then adds it to both
 * set and queue, which must stay in step.
 */
#include "tarnvale-vpn-server/internal/middleware/nonce_window.h"

namespace tvpn::internal::middleware {

void NonceWindow::DropExpired(TimePoint now) {
  // Strictly less: at the exact expiry instant a nonce is still held.
  while (!expiry_.empty() && expiry_.top().first < now) {
    held_.erase(expiry_.top().second);
    expiry_.pop();
  }
}

NonceWindow::Verdict NonceWindow::Admit(std::string_view nonce, TimePoint until, TimePoint now) {
  std::lock_guard lock(mu_);
  DropExpired(now);
  std::string key(nonce);
  if (held_.contains(key)) return Verdict::kRepeat;
  if (held_.size() >= capacity_) return Verdict::kFull;
  held_.insert(key);
  expiry_.emplace(until, std::move(key));
  return Verdict::kFresh;
}

std::size_t NonceWindow::Size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

}  // namespace tvpn::internal::middleware
