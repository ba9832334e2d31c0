/*
 * Makes the error code that Refuse answers with 503; its category is a single static object
 * because categories compare by address.
 */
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

}  // namespace tv::http
