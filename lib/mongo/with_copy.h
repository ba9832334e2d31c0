#pragma once
// Awaiting store work from a coroutine: the job runs on the store's pool
// with a session copy of its own, closed when the job returns or throws.
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/async/pools.h"
#include "lib/mongo/session.h"

namespace tv::mongo {

// job: R(Copy&). Name the job first (see WorkerPool::RunBlocking):
//   auto job = [id](tv::mongo::Copy& db) { return FindUser(db, id); };
//   auto r = co_await tv::mongo::WithCopy(job);
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Copy&>> WithCopy(F& job) {
  auto run = [j = std::move(job)]() mutable {
    Copy copy;
    return j(copy);
  };
  co_return co_await tv::async::StorePool().RunBlocking(run);
}

// The same with the limits of `turn` (a long job, a stop, a deadline).
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&, Copy&>, tv::async::Unfinished>> WithCopy(
    F& job, tv::async::Turn turn) {
  auto run = [j = std::move(job)]() mutable {
    Copy copy;
    return j(copy);
  };
  co_return co_await tv::async::StorePool().Run(run, std::move(turn));
}

}  // namespace tv::mongo
