#include "lib/http/body_budget.h"

#include <string>

namespace tv::http {
namespace {

class BudgetCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tv.http.body_budget"; }
  std::string message(int) const override { return "request bodies in flight hold the whole body budget"; }
};

}  // namespace

boost::system::error_code BodyBudget::Exhausted() {
  static const BudgetCategory category;
  return {1, category};
}

BodyBudget::Share BodyBudget::TryTake(std::size_t n) {
  std::size_t used = used_.load();
  for (;;) {
    if (limit_ && used != 0 && used + n > limit_) return {};
    if (used_.compare_exchange_weak(used, used + n)) return Share(this, n);
  }
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = o.budget_;
    n_ = o.n_;
    o.budget_ = nullptr;
  }
  return *this;
}

void BodyBudget::Share::Release() {
  if (budget_) budget_->used_.fetch_sub(n_);
  budget_ = nullptr;
}

}  // namespace tv::http
