/*
 * Opens a session's tunnel as one sequence under the tunnel lock: close the old connection, read
 * the policy, pass admission, acquire an address, then publish the new ConnSession in CSess. The
 * mutex mux is taken only briefly around the shared fields.
 */
#include "tarnvale-vpn-server/internal/session/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/async/pools.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/admission.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"

namespace tvpn::internal::session {
namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<ConnSession>> Session::NewConn(bool* store_failed) {
  auto self = shared_from_this();
  auto lock = co_await tunnelMux_.Lock();
  // Tested only once the lock is held, because removal sets the flag under the same lock.
  if (removed_) co_return nullptr;

  std::shared_ptr<ConnSession> old;
  {
    std::lock_guard l(mux);
    old = CSess;
  }
  if (old) {
    old->Replaced.store(true);
    co_await old->CloseHeld();
  }

  // Read before anything is taken: "no policy applies" opens the tunnel
  // without one, a policy that could not be read refuses it.
  auto find_policy = [this] { return model::AggregatePolicy(AccountId); };
  auto policy = co_await tv::async::StorePool().RunBlocking(find_policy);
  if (!policy && !policy.error().not_found) {
    tv::plog::Println(fmt::format("tunnel of {}: database unavailable: {}", AccountName, policy.error().text));
    if (store_failed) *store_failed = true;
    co_return nullptr;
  }

  if (!LimitClient(AccountId, false)) co_return nullptr;
  auto ip = co_await AcquireIp(*this);
  if (!ip) {
    // Undoes the admission above, since no connection will exist to give it back later.
    LimitClient(AccountId, true);
    co_return nullptr;
  }

  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<ConnSession>(self, *ip, ex);
  conn->LastDataTime.store(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
  if (policy) {
    // A Bandwidth of zero or less creates no limiter. It is read here, before the policy is moved
    // away.
    if (policy->Bandwidth > 0) conn->Limit = NewLimitRater(policy->Bandwidth);
    conn->Policy = std::move(*policy);
  }
  asio::co_spawn(conn->Strand(), conn->RatePeriod(), tv::async::LogFailure("session: rate period"));

  // Published last, so whoever reads CSess under mux finds the policy and the limiter in place.
  std::lock_guard l(mux);
  IsActive = true;
  CSess = conn;
  co_return conn;
}

}  // namespace tvpn::internal::session
