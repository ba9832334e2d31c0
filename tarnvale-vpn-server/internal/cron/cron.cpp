/*
 * Registers the session purge and the closing of disabled accounts' tunnels on one scheduler and
 * hands it back running, or returns the text of the first refused schedule. Start wraps this for
 * the process: a refusal is fatal, otherwise the scheduler is handed to a holder that outlives the
 * call.
 */
#include "tarnvale-vpn-server/internal/cron/cron.h"

#include <unistd.h>

#include <cstdio>

#include <boost/asio/io_context.hpp>

#include "lib/async/keep.h"
#include "lib/plog/plog.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tvpn::internal::cron {

std::expected<std::unique_ptr<tv::cron::Scheduler>, std::string> StartJobs(boost::asio::any_io_executor executor,
                                                                          const Schedules& schedules) {
  tv::cron::Scheduler::Options options;
  options.zone = tv::cron::Zone::Local;
  auto scheduler = std::make_unique<tv::cron::Scheduler>(std::move(executor), options);
  if (auto r = scheduler->Add(schedules.clear_inactive, [] { return session::ClearUnActiveSession(); }); !r)
    return std::unexpected(r.error().text);
  if (auto r = scheduler->Add(schedules.close_disabled, [] { return session::CloseDisabledAccountSession(); }); !r)
    return std::unexpected(r.error().text);
  // Started after both registrations: a refusal of the second schedule destroys the scheduler
  // before it ever ran.
  scheduler->Start();
  return scheduler;
}

void Start(boost::asio::io_context& io) {
  auto scheduler = StartJobs(io.get_executor());
  if (!scheduler) {
    tv::plog::Println(scheduler.error());
    // _exit does not flush stdio buffers, so text still held for stdout would be lost.
    std::fflush(stdout);
    ::_exit(1);  // other threads may be running: no static destructors
  }
  // Runs until the process ends.
  tv::async::KeepForever(std::move(*scheduler));
}

}  // namespace tvpn::internal::cron
