#pragma once
// The store calls of a login, each on the store's pool within the gateway's
// store call limit: a store that stops answering costs a login that long,
// however many logins wait for it.
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "lib/async/pools.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/model/store.h"

namespace tvpn::internal::model {

// The error of a call that got no answer within the limit.
std::string StoreCallTimedOut();

// job: () -> StoreResult<T>, owning everything it uses (past the limit the
// caller goes on while the job may still run). co_await it where it is made:
//   auto job = [name] { return GetAccountByName(name); };
//   auto account = co_await StoreCall(job);
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> StoreCall(F& job) {
  tv::async::Turn turn{.deadline = tv::async::Clock::now() + config::Get().StoreCallLimit};
  auto r = co_await tv::async::StorePool().Run(job, std::move(turn));
  if (r) co_return std::move(*r);
  co_return std::unexpected(StoreError::Unavailable(StoreCallTimedOut()));
}

}  // namespace tvpn::internal::model
