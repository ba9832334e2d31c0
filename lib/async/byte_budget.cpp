/*
 * Counts bytes in one atomic that shares add to when taken and subtract from when released.
 */
#include "lib/async/byte_budget.h"

namespace tv::async {

ByteBudget::Share ByteBudget::TryTake(std::size_t n) {
  std::size_t used = used_.load();
  for (;;) {
    if (limit_ && used != 0 && used + n > limit_) return {};
    // A failed exchange reloads used, so the limit is checked again before retrying.
    if (used_.compare_exchange_weak(used, used + n)) return Share(this, n);
  }
}

ByteBudget::Share& ByteBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = o.budget_;
    n_ = o.n_;
    o.budget_ = nullptr;
  }
  return *this;
}

void ByteBudget::Share::Release() {
  if (budget_) budget_->used_.fetch_sub(n_);
  budget_ = nullptr;
}

}  // namespace tv::async
