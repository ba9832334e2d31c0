/*
 * Runs each job from a loop of its own: the loop asks the schedule for the next run, sleeps until
 * the clock reaches it, launches the job as a separate coroutine and starts over. Loops and timers
 * stay on one strand, while the flags and the entry list are guarded by a mutex because Add, Start
 * and Stop may come from outside it. Each loop holds a shared pointer to the State, which
 * therefore lasts at least as long as the last loop.
 */
#include "lib/async/contain.h"
#include "lib/cron/scheduler.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tv::cron {

namespace asio = boost::asio;

namespace {

// Sleep in slices so that a change of the wall clock is noticed.
constexpr auto kMaxSleep = std::chrono::seconds(30);

struct Entry {
  Schedule schedule;
  Scheduler::Job job;
  asio::steady_timer timer;  // used only on the scheduler's strand
};

}  // namespace

struct Scheduler::State {
  State(asio::any_io_executor ex, Options opts)
      : executor(std::move(ex)), strand(asio::make_strand(executor)), options(std::move(opts)) {
    if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  }

  // Has to be declared before strand, which is built from this member once ex has been moved away.
  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  Options options;

  std::mutex mu;  // guards the fields below; never held across a suspension
  bool started = false;
  bool stopped = false;
  std::vector<std::shared_ptr<Entry>> entries;

  // Starts a run unless Stop() came first.
  void Launch(const std::shared_ptr<Entry>& e) {
    // One lock covers the test and the spawn, so Stop() cannot return in between and see a run
    // spawned afterwards.
    std::lock_guard lock(mu);
    if (stopped) return;
    asio::co_spawn(executor, e->job(), tv::async::LogFailure("cron: job"));
  }

  bool Stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
};

namespace {

asio::awaitable<void> Loop(std::shared_ptr<Scheduler::State> st, std::shared_ptr<Entry> e) {
  auto& opts = st->options;
  for (;;) {
    // Asked afresh after each launch, so runs missed while the clock jumped ahead are skipped, not
    // made up.
    const auto next = e->schedule.Next(opts.clock(), opts.zone);
    if (!next) co_return;  // the fields never match
    for (auto now = opts.clock(); now < *next; now = opts.clock()) {
      // A run 75 seconds away is slept for as 30, 30 and 15, with the clock read again after each
      // slice.
      e->timer.expires_after(std::min<std::chrono::nanoseconds>(*next - now, kMaxSleep));
      auto [ec] = co_await e->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Expiry and cancellation both arrive here; the flag decides, not ec.
      if (st->Stopped()) co_return;
    }
    st->Launch(e);
  }
}

void Spawn(const std::shared_ptr<Scheduler::State>& st, const std::shared_ptr<Entry>& e) {
  asio::co_spawn(st->strand, Loop(st, e), tv::async::LogFailure("cron: schedule"));
}

}  // namespace

Scheduler::Scheduler(asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {}

Scheduler::~Scheduler() { Stop(); }

std::expected<void, Error> Scheduler::Add(std::string_view spec, Job job) {
  auto schedule = Parse(spec, state_->options.parse);
  if (!schedule) return std::unexpected(schedule.error());
  return Add(*schedule, std::move(job));
}

std::expected<void, Error> Scheduler::Add(const Schedule& schedule, Job job) {
  auto e = std::shared_ptr<Entry>(new Entry{schedule, std::move(job), asio::steady_timer(state_->strand)});
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return std::unexpected(Error{"the scheduler is stopped"});
  state_->entries.push_back(e);
  // Under the lock an entry is spawned either here or by Start(), not by both.
  if (state_->started) Spawn(state_, e);
  return {};
}

void Scheduler::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->started || state_->stopped) return;
  state_->started = true;
  for (const auto& e : state_->entries) Spawn(state_, e);
}

void Scheduler::Stop() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    entries.swap(state_->entries);
  }
  // Timers belong to the strand; wake the loops there so they see the flag.
  asio::post(state_->strand, [entries = std::move(entries)] {
    for (const auto& e : entries) e->timer.cancel();
  });
}

}  // namespace tv::cron
