/*
 * Each accessor keeps its pool behind a heap pointer that is never deleted, so no destructor joins
 * a hung worker at exit. WaitAllIdle spends one time limit across the pools in turn, and creates
 * those not used before.
 */
#include "lib/async/pools.h"

namespace tv::async {
namespace {

// Entries are indexed by Share::kind, so their order must match the kShare constants.
const std::vector<ShareLimit> kPasswordShares = {
    {.running = 1, .waiting = kNoWaitingLimit, .borrow = 2},  // kShareAccount
    {.running = 2, .waiting = 32},               // kShareSource
    {.running = 1, .waiting = 1},                // kShareAccountSource
};

}  // namespace

WorkerPool& StorePool() {
  static auto* pool = new WorkerPool(PoolOptions{.threads = 32, .queue_limit = 1024, .long_limit = 16});
  return *pool;
}

WorkerPool& DirectoryPool() {
  static auto* pool = new WorkerPool(PoolOptions{.threads = 8, .queue_limit = 1024, .shares = kPasswordShares});
  return *pool;
}

WorkerPool& HashPool() {
  static auto* pool = new WorkerPool(PoolOptions{.threads = 4, .queue_limit = 1024, .shares = kPasswordShares});
  return *pool;
}

WorkerPool& CommandPool() {
  static auto* pool = new WorkerPool(PoolOptions{.threads = 8, .queue_limit = 1024});
  return *pool;
}

bool WaitAllIdle(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  bool idle = true;
  // WaitIdle stands left of && so that a pool that timed out does not skip the rest; with no time
  // left, a pool is just checked.
  for (WorkerPool* p : {&StorePool(), &DirectoryPool(), &HashPool(), &CommandPool()}) idle = p->WaitIdle(left()) && idle;
  return idle;
}

}  // namespace tv::async
