#pragma once
// The gateway's two scheduled jobs: the purge of inactive sessions and the
// closing of tunnels whose account was disabled.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "lib/cron/scheduler.h"

namespace boost::asio {
class io_context;
}

namespace tvpn::internal::cron {

struct Schedules {
  std::string clear_inactive = "@every 1m";
  std::string close_disabled = "@every 10m";
};

// Registers both jobs on a new scheduler in local time and starts it. The
// error is the text of the refused schedule.
std::expected<std::unique_ptr<tv::cron::Scheduler>, std::string> StartJobs(boost::asio::any_io_executor executor,
                                                                          const Schedules& schedules = {});

// Start-up form on io: a refused registration is logged and ends the
// process with status 1; the scheduler runs until the process ends.
void Start(boost::asio::io_context& io);

}  // namespace tvpn::internal::cron
