#pragma once
// Retry and periodic loops: run a pass, ask the policy for the wait, wait
// (or end when the stop signal closes), again.
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "tarnvale-admin-api/common/zel/pkg/util/wait/backoff.h"
#include "tarnvale-admin-api/common/zel/pkg/util/wait/stop_signal.h"

namespace tadmin::common::zel::pkg::util::wait {

struct PassResult {
  bool done = false;    // end the loop
  bool failed = false;  // the pass went wrong (the policy may wait longer)
};

using PassFunc = std::function<boost::asio::awaitable<PassResult>()>;

// Waits `d` or until `stop` closes; true when the full wait passed.
using SleepFunc = std::function<boost::asio::awaitable<bool>(Duration d, StopSignal& stop)>;

// A steady timer on the calling coroutine's executor, cut short by `stop`.
boost::asio::awaitable<bool> SleepOrStop(Duration d, StopSignal& stop);

// Runs f at once and then after every wait the manager gives, until f
// reports done or stopCh closes. With `sliding` the wait is chosen after
// the pass (from its outcome), otherwise before it. A stop that arrives
// while f runs takes effect when f returns. Waits must be above zero.
boost::asio::awaitable<void> BackoffUntil(PassFunc f, BackoffManager& backoff, bool sliding,
                                          StopSignal& stopCh, SleepFunc sleep = {});

// Runs f at once and then every `period` until stopCh closes.
boost::asio::awaitable<void> Until(std::function<boost::asio::awaitable<void>()> f, Duration period,
                                   StopSignal& stopCh, SleepFunc sleep = {});

}  // namespace tadmin::common::zel::pkg::util::wait
