/*
 * Suspends a task until its context is cancelled or a delay has passed, preferring the sleep hook
 * of the timing when one is set.
 */
#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tadmin::common::zel::client::ctx {

namespace asio = boost::asio;

asio::awaitable<void> WaitDone(const Context& c) {
  // This expiry is never reached, so only the posted cancel ends the wait; the loop then checks
  // the context again.
  auto timer = std::make_shared<asio::steady_timer>(c.Executor(), std::chrono::steady_clock::time_point::max());
  // The cancel may come from another thread: the timer is woken on its own executor.
  auto sub = c.Done().Subscribe([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  while (!c.IsDone()) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> Sleep(const Context& c, Duration d) {
  if (c.timing().sleep) co_return co_await c.timing().sleep(d, c.Done());
  co_return co_await wait::SleepOrStop(d, c.Done());
}

}  // namespace tadmin::common::zel::client::ctx
