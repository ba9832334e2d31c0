/*
 * Claims bytes against the limit without a lock, and moves a claim between owners so that it is
 * given back once.
 */
#include "docstore/server/read_budget.h"

namespace docstore::server {

bool ReadBudget::TryTake(size_t n) {
  size_t used = used_.load();
  for (;;) {
    if (used != 0 && used + n > limit_) return false;
    // A failed exchange reloads used, so the limit is checked afresh.
    if (used_.compare_exchange_weak(used, used + n)) return true;
  }
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    n_ = other.n_;
    other.budget_ = nullptr;
  }
  return *this;
}

void BudgetShare::Release() {
  if (budget_) budget_->Give(n_);
  budget_ = nullptr;
}

}  // namespace docstore::server
