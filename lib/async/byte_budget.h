#pragma once
// Bytes that many connections together may hold at once: messages or bodies
// still being received. A holder takes its share whole before it reads past
// its own allowance, so it never holds part of the budget while it waits for
// more; a lone share always fits, so one large message is never refused for
// the budget alone.
#include <atomic>
#include <cstddef>

namespace tv::async {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}  // 0: no limit

  class Share;
  // A share of `n` bytes; an empty one when it would pass the limit.
  Share TryTake(std::size_t n);
  std::size_t InUse() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// A share of the budget, given back when it goes.
class ByteBudget::Share {
 public:
  Share() = default;
  Share(Share&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.budget_ = nullptr; }
  Share& operator=(Share&& o) noexcept;
  ~Share() { Release(); }
  explicit operator bool() const { return budget_ != nullptr; }
  void Release();

 private:
  friend class ByteBudget;
  Share(ByteBudget* budget, std::size_t n) : budget_(budget), n_(n) {}
  ByteBudget* budget_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace tv::async
