#pragma once
// Runs jobs on cron schedules. Each run is a coroutine of its own on the
// scheduler's executor, so a run that outlasts its interval may overlap the
// next one. Stop() is final: once it returns no run starts any more (runs
// already under way finish); to change a schedule, stop the scheduler and
// make a new one.
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/cron/schedule.h"

namespace tv::cron {

struct SchedulerOptions {
  ParseOptions parse;                  // five fields and descriptors by default
  Zone zone = Zone::Local;
  std::function<TimePoint()> clock;    // empty: the system clock
};

class Scheduler {
 public:
  using Job = std::function<boost::asio::awaitable<void>()>;
  using Options = SchedulerOptions;

  explicit Scheduler(boost::asio::any_io_executor executor, Options options = {});
  ~Scheduler();  // stops

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; after Start() it is scheduled at once. A refused
  // specification adds nothing.
  std::expected<void, Error> Add(std::string_view spec, Job job);
  std::expected<void, Error> Add(const Schedule& schedule, Job job);

  void Start();
  void Stop();

  struct State;  // shared with the scheduling loops, which may outlive this object

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tv::cron
