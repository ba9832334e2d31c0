/*
 * Runs a pass, gets a wait from the backoff manager and sleeps, in one coroutine loop that the
 * stop signal can end before a pass or during a sleep. The periodic loop is the same loop with a
 * policy that returns a fixed period. The default sleep is a timer that the signal's callback
 * cancels.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/wait/until.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace tadmin::common::zel::pkg::util::wait {

namespace asio = boost::asio;

asio::awaitable<bool> SleepOrStop(Duration d, StopSignal& stop) {
  if (stop.IsClosed()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  // Shared with the posted cancel, which may run after this coroutine has ended.
  auto timer = std::make_shared<asio::steady_timer>(executor, d);
  // The close may come from another thread: cancel on the timer's executor.
  auto subscription =
      stop.Subscribe([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  // as_tuple returns the cancel error as a value; without it, a close would throw here.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !stop.IsClosed();
}

asio::awaitable<void> BackoffUntil(PassFunc f, BackoffManager& backoff, bool sliding,
                                   StopSignal& stopCh, SleepFunc sleep) {
  if (!sleep) sleep = SleepOrStop;
  // The first wait is asked for but not waited: the first pass runs at once.
  Duration delay = backoff.Backoff(Duration::zero(), false);
  bool failed = false;
  for (;;) {
    if (stopCh.IsClosed()) co_return;
    // failed still describes the previous pass, so a failure changes the wait after the next pass,
    // not the one right after it.
    if (!sliding) delay = backoff.Backoff(delay, failed);
    PassResult pass = co_await f();
    if (pass.done) co_return;
    failed = pass.failed;
    if (sliding) delay = backoff.Backoff(delay, failed);
    if (!co_await sleep(delay, stopCh)) co_return;
  }
}

asio::awaitable<void> Until(std::function<asio::awaitable<void>()> f, Duration period,
                            StopSignal& stopCh, SleepFunc sleep) {
  BackoffFunc constant([period](Duration, bool) { return period; });
  co_await BackoffUntil(
      [&f]() -> asio::awaitable<PassResult> {
        co_await f();
        co_return PassResult{};
      },
      constant, true, stopCh, std::move(sleep));
}

}  // namespace tadmin::common::zel::pkg::util::wait
