#pragma once
// The bytes that all connections together may hold in messages they are
// still receiving (and then answering). A connection reads the first part
// of each message on its own allowance and takes a share for the whole
// message before it reads past that part; a share that would pass the
// budget waits until others give theirs back. A share is taken whole, so a
// connection never holds part of the budget while it waits for more.
#include <atomic>
#include <cstddef>

namespace docstore::server {

class ReadBudget {
 public:
  explicit ReadBudget(size_t limit) : limit_(limit) {}
  // False when taking n would pass the limit; a lone message always fits.
  bool TryTake(size_t n);
  void Give(size_t n) { used_.fetch_sub(n); }
  size_t InUse() const { return used_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// A share of the budget, given back when it goes away.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(ReadBudget& budget, size_t n) : budget_(&budget), n_(n) {}
  BudgetShare(BudgetShare&& other) noexcept : budget_(other.budget_), n_(other.n_) { other.budget_ = nullptr; }
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  ~BudgetShare() { Release(); }
  explicit operator bool() const { return budget_ != nullptr; }
  void Release();

 private:
  ReadBudget* budget_ = nullptr;
  size_t n_ = 0;
};

}  // namespace docstore::server
