#pragma once
// The bytes that request bodies held in memory may take together, over all
// connections of a server, until their answers are written. A body grows
// with what arrives; up to kOwnAllowance it needs nothing, past that it
// takes a share for its whole length (its Content-Length, else its limit)
// before it reads on. A share that would pass the budget is refused, and so
// is that request (503); a lone body always fits.
#include <atomic>
#include <cstddef>

#include <boost/system/error_code.hpp>

namespace tv::http {

class BodyBudget {
 public:
  static constexpr std::size_t kOwnAllowance = 64 << 10;

  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  class Share;
  // A share of `n` bytes; an empty one when it would pass the limit.
  Share TryTake(std::size_t n);
  std::size_t InUse() const { return used_.load(); }

  // What a request refused for the budget fails with.
  static boost::system::error_code Exhausted();

 private:
  const std::size_t limit_;  // 0: none
  std::atomic<std::size_t> used_{0};
};

// A share of the budget, given back when it goes.
class BodyBudget::Share {
 public:
  Share() = default;
  Share(Share&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.budget_ = nullptr; }
  Share& operator=(Share&& o) noexcept;
  ~Share() { Release(); }
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  friend class BodyBudget;
  Share(BodyBudget* budget, std::size_t n) : budget_(budget), n_(n) {}
  void Release();
  BodyBudget* budget_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace tv::http
