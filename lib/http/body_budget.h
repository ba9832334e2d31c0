#pragma once
// The bytes that request bodies held in memory may take together, over all
// connections of a server, until their answers are written. A body grows
// with what arrives; up to kOwnAllowance it needs nothing, past that it
// takes a share for its whole length (its Content-Length, else its limit)
// before it reads on. A share that would pass the budget is refused, and so
// is that request (503); a lone body always fits.
#include <cstddef>

#include <boost/system/error_code.hpp>

#include "lib/async/byte_budget.h"

namespace tv::http {

class BodyBudget : public tv::async::ByteBudget {
 public:
  static constexpr std::size_t kOwnAllowance = 64 << 10;

  using ByteBudget::ByteBudget;

  // What a request refused for the budget fails with.
  static boost::system::error_code Exhausted();
};

}  // namespace tv::http
