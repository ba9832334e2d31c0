#pragma once
// The admin program's four time-driven jobs on the shared database, each on
// a scheduler of its own in the local time zone. Runs are not wrapped: a run
// that outlasts its interval overlaps the next, and a store error is left
// for the next run.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/cron/scheduler.h"
#include "lib/mongo/session.h"
#include "lib/record/record.h"

namespace tadmin::service {

using tv::record::Time;
using Result = std::expected<int64_t, tv::mongo::Error>;  // documents changed or removed

// One run of each job with the time it is given. Comparisons are strict;
// a day is 24 hours.
// Active accounts (status 1) whose expireTime has passed and is not the zero time are frozen (status 2).
Result UpdateExpireAccountStatus(tv::mongo::Copy& db, Time now);
// Online devices whose heartbeatTime is more than 180 seconds old go offline.
Result UpdateOfflineDeviceStatus(tv::mongo::Copy& db, Time now);
// VPN_AccessLog records older than 30 days are removed.
Result ClearVPNAuditLog(tv::mongo::Copy& db, Time now);
// VPN_ActiveLog, System_LoginLog, System_OperateLog and Account_LoginLog
// records older than 90 days, one collection after the other, the clock read
// again for each; the first error ends the run.
Result ClearSystemRunninLog(tv::mongo::Copy& db, const std::function<Time()>& now);

struct Job {
  std::string name;
  std::string spec;  // five fields or "@every"
  std::function<void(tv::mongo::Copy&)> run;
};

// The four jobs in their start-up order.
const std::vector<Job>& Jobs();

// A new scheduler with the job on it, started; the error is the text of a
// refused specification. The clock is the system's unless a test gives one.
std::expected<std::unique_ptr<tv::cron::Scheduler>, std::string> Schedule(
    boost::asio::any_io_executor executor, const Job& job, std::function<tv::cron::TimePoint()> clock = {});

// Start-up: each job on its own scheduler, in order, running until the
// process ends. A refused specification prints its text through the process
// logger and ends the process with status 1.
void CronUpdateExpireAccountStatus(boost::asio::any_io_executor executor);
void CronUpdateOfflineDeviceStatus(boost::asio::any_io_executor executor);
void CronClearVPNAuditLog(boost::asio::any_io_executor executor);
void CronClearSystemRunninLog(boost::asio::any_io_executor executor);
void StartJobs(boost::asio::any_io_executor executor);

// The start-up form of Schedule for any job.
void ScheduleOrExit(boost::asio::any_io_executor executor, const Job& job);

}  // namespace tadmin::service
