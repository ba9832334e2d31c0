#pragma once
// What every task of one tunnel service carries: the executor all of the
// service's state lives on, the stop signal (with the cause of the stop),
// the prefixed logger, and the timing the loops and time-outs use.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/wait/backoff.h"
#include "tarnvale-admin-api/common/zel/pkg/util/wait/until.h"
#include "tarnvale-admin-api/common/zel/pkg/util/xlog/xlog.h"

namespace tadmin::common::zel::client::ctx {

namespace errors = pkg::util::errors;
namespace wait = pkg::util::wait;
namespace xlog = pkg::util::xlog;
using Duration = std::chrono::steady_clock::duration;

// Tests shorten every wait through `second` and replace the clock, the
// sleep of the retry loops and the jitter source.
struct Timing {
  Duration second = std::chrono::seconds(1);  // one second of the settings and fixed time-outs
  wait::Clock clock;                          // steady clock when empty
  wait::SleepFunc sleep;                      // a timer cut short by the stop signal when empty
  wait::RandomSource random;                  // the process-wide source when empty

  Duration Seconds(double n) const {
    return std::chrono::duration_cast<Duration>(second * n);
  }
  wait::TimePoint Now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
};

class Context {
 public:
  Context(boost::asio::any_io_executor ex, std::shared_ptr<xlog::Logger> log, std::shared_ptr<const Timing> timing);

  const boost::asio::any_io_executor& Executor() const { return ex_; }
  const std::shared_ptr<xlog::Logger>& Log() const { return log_; }
  const Timing& timing() const { return *timing_; }

  // Closed once the context is cancelled (or its parent is).
  wait::StopSignal& Done() const { return state_->stop; }
  bool IsDone() const { return state_->stop.IsClosed(); }
  // The first cancel wins; no cause means a plain stop. Safe from any thread.
  void Cancel(std::optional<errors::Error> cause = std::nullopt) const;
  std::optional<errors::Error> Cause() const;

  // Shares the stop signal, carries another logger.
  Context WithLogger(std::shared_ptr<xlog::Logger> log) const;
  // Cancelled with this one, or on its own.
  Context Child() const;

 private:
  struct State {
    wait::StopSignal stop;
    mutable std::mutex mu;
    std::optional<errors::Error> cause;
    std::shared_ptr<State> parent;
    wait::StopSignal::Subscription on_parent;
  };

  boost::asio::any_io_executor ex_;
  std::shared_ptr<xlog::Logger> log_;
  std::shared_ptr<const Timing> timing_;
  std::shared_ptr<State> state_;
};

}  // namespace tadmin::common::zel::client::ctx
