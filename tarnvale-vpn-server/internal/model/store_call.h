#pragma once
// The store calls of a login, each on the store's pool within a time limit:
// a store that stops answering costs a login that long, however many logins
// wait for it. A login's calls share one budget, so a slow store costs it
// the budget once, not a limit per call.
#include <chrono>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "lib/async/pools.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/model/store.h"

namespace tvpn::internal::model {

// The error of a call that got no answer within its time.
std::string StoreCallTimedOut();

// The store time one piece of work (a login) may spend over all its calls.
// Only its store calls take from it: a password check's time does not.
class StoreBudget {
 public:
  explicit StoreBudget(std::chrono::milliseconds total) : left_(total) {}
  // Until when a call started now may wait.
  tv::async::Clock::time_point Until() const { return tv::async::Clock::now() + left_; }
  // Calls made together since `start` are taken once, as the time they took.
  void SpentSince(tv::async::Clock::time_point start) { left_ -= tv::async::Clock::now() - start; }

 private:
  tv::async::Clock::duration left_;
};

// A call that waits no longer than `until`; not started by then, it never runs.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> StoreCallUntil(F& job, tv::async::Clock::time_point until) {
  using R = std::invoke_result_t<F&>;
  auto r = co_await tv::async::StorePool().Run(job, tv::async::Turn{.deadline = until});
  if (!r) co_return R(std::unexpected(StoreError::Unavailable(StoreCallTimedOut())));
  co_return std::move(*r);
}

// job: () -> StoreResult<T>, owning everything it uses (past the time the
// caller goes on while the job may still run). co_await it where it is made:
//   auto job = [name] { return GetAccountByName(name); };
//   auto account = co_await StoreCall(job, budget);
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> StoreCall(F& job, StoreBudget& budget) {
  const auto start = tv::async::Clock::now();
  auto r = co_await StoreCallUntil(job, budget.Until());
  budget.SpentSince(start);
  co_return r;
}

// A call of its own: the gateway's store call limit.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> StoreCall(F& job) {
  co_return co_await StoreCallUntil(job, tv::async::Clock::now() + config::Get().StoreCallLimit);
}

}  // namespace tvpn::internal::model
