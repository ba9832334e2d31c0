/*
 * Builds the clean-up and status jobs and puts them on cron schedulers. The job functions derive a
 * BSON filter from the time they are given and return the store's count, so a test can pass a
 * fixed time. Jobs() pairs each specification with a body that supplies the real clock; Schedule()
 * turns a pair into a started scheduler, whose firings go through RunOnce() for a session copy.
 * StartJobs() is the way in, by way of ScheduleOrExit().
 */
#include "tarnvale-admin-api/service/jobs.h"

#include <bson/bson.h>
#include <unistd.h>

#include <cstdio>

#include "lib/async/keep.h"
#include "lib/model/collections.h"
#include "lib/mongo/with_copy.h"
#include "lib/plog/plog.h"
#include "tarnvale-admin-api/model/system/collections.h"

namespace tadmin::service {
namespace {

namespace mongo = tv::mongo;
using namespace std::chrono_literals;

// Seconds and hours convert to milliseconds without loss: 180s before 1,000,000 ms is 820,000 ms.
Time Before(Time now, std::chrono::milliseconds span) { return Time{now.ms - span.count()}; }

// {key: {"$lt": t}}
void AppendBefore(bson_t* doc, const char* key, Time t) {
  // The begin macro makes cond write into doc's own buffer, so doc must not be appended to until
  // cond is ended.
  bson_t cond;
  BSON_APPEND_DOCUMENT_BEGIN(doc, key, &cond);
  BSON_APPEND_DATE_TIME(&cond, "$lt", t.ms);
  bson_append_document_end(doc, &cond);
}

Result RemoveOlder(mongo::Copy& db, const char* coll, Time now, std::chrono::hours age) {
  mongo::Doc filter;
  AppendBefore(filter.get(), "createTime", Before(now, age));
  return mongo::DeleteMany(db, coll, filter.get());
}

// One run on a session copy of its own, on the store's pool as a long job
// (a clean-up may remove many records); the body is held by the run, so a
// scheduler let go meanwhile does not take it away.
boost::asio::awaitable<void> RunOnce(std::function<void(mongo::Copy&)> run) {
  tv::async::Turn turn{.long_job = true};
  (void)co_await mongo::WithCopy(run, std::move(turn));
}

}  // namespace

// Both tests sit in one expireTime subdocument, so they apply together. Without $ne the zero time,
// used for accounts that never expire, would count as passed. With now at 5000 ms, 4999 matches
// and 5000 does not.
Result UpdateExpireAccountStatus(mongo::Copy& db, Time now) {
  mongo::Doc filter, update;
  bson_t cond, set;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "expireTime", &cond);
  BSON_APPEND_DATE_TIME(&cond, "$lt", now.ms);
  BSON_APPEND_DATE_TIME(&cond, "$ne", Time{}.ms);
  bson_append_document_end(filter.get(), &cond);
  BSON_APPEND_INT32(filter.get(), "status", 1);
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_INT32(&set, "status", 2);
  bson_append_document_end(update.get(), &set);
  return mongo::UpdateMany(db, tv::model::AccountTableName, filter.get(), update.get());
}

// The hourly schedule adds to the 180 seconds, so a silent device can read as online for about an
// hour longer. Matching only online devices keeps those already offline out of the count.
Result UpdateOfflineDeviceStatus(mongo::Copy& db, Time now) {
  mongo::Doc filter, update;
  bson_t set;
  AppendBefore(filter.get(), "heartbeatTime", Before(now, 180s));
  BSON_APPEND_BOOL(filter.get(), "online", true);
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_BOOL(&set, "online", false);
  bson_append_document_end(update.get(), &set);
  return mongo::UpdateMany(db, tv::model::DeviceTableName, filter.get(), update.get());
}

Result ClearVPNAuditLog(mongo::Copy& db, Time now) {
  return RemoveOlder(db, tv::model::AccessLogTableName, now, 30 * 24h);
}

Result ClearSystemRunninLog(mongo::Copy& db, const std::function<Time()>& now) {
  int64_t removed = 0;
  for (const char* coll : {tv::model::ActiveLogTableName, model::system::LoginLogTableName,
                           model::system::OperateLogTableName, tv::model::LoginLogTableName}) {
    auto r = RemoveOlder(db, coll, now(), 90 * 24h);
    // The count so far is dropped here, but what earlier collections lost stays removed; the next
    // run starts again from the first collection.
    if (!r) return r;
    removed += *r;
  }
  return removed;
}

// Built once, on first use. The start-up functions below pick entries by index, so a change of
// order here must be made there too.
const std::vector<Job>& Jobs() {
  static const std::vector<Job> jobs = {
      {"CronUpdateExpireAccountStatus", "@every 5m",
       [](mongo::Copy& db) { (void)UpdateExpireAccountStatus(db, Time::Now()); }},
      {"CronUpdateOfflineDeviceStatus", "@every 1h",
       [](mongo::Copy& db) { (void)UpdateOfflineDeviceStatus(db, Time::Now()); }},
      {"CronClearVPNAuditLog", "* 2 * * *", [](mongo::Copy& db) { (void)ClearVPNAuditLog(db, Time::Now()); }},
      {"CronClearSystemRunninLog", "* 3 * * *",
       [](mongo::Copy& db) { (void)ClearSystemRunninLog(db, Time::Now); }},
  };
  return jobs;
}

std::expected<std::unique_ptr<tv::cron::Scheduler>, std::string> Schedule(
    boost::asio::any_io_executor executor, const Job& job, std::function<tv::cron::TimePoint()> clock) {
  tv::cron::Scheduler::Options options;
  options.clock = std::move(clock);
  options.zone = tv::cron::Zone::Local;
  options.parse = {tv::cron::Fields::Five, true};
  auto scheduler = std::make_unique<tv::cron::Scheduler>(std::move(executor), options);
  // The handler holds its own copy of the run function, so job need not outlive this call.
  auto added = scheduler->Add(job.spec, [run = job.run] { return RunOnce(run); });
  if (!added) return std::unexpected(added.error().text);
  scheduler->Start();
  return scheduler;
}

void ScheduleOrExit(boost::asio::any_io_executor executor, const Job& job) {
  auto scheduler = Schedule(std::move(executor), job);
  if (!scheduler) {
    tv::plog::Println(scheduler.error());
    // _exit does not flush stdio buffers, so text still waiting on stdout would be lost without
    // this.
    std::fflush(stdout);
    ::_exit(1);  // other threads may be running: no static destructors
  }
  tv::async::KeepForever(std::move(*scheduler));  // runs until the process ends
}

void CronUpdateExpireAccountStatus(boost::asio::any_io_executor executor) { ScheduleOrExit(std::move(executor), Jobs()[0]); }
void CronUpdateOfflineDeviceStatus(boost::asio::any_io_executor executor) { ScheduleOrExit(std::move(executor), Jobs()[1]); }
void CronClearVPNAuditLog(boost::asio::any_io_executor executor) { ScheduleOrExit(std::move(executor), Jobs()[2]); }
void CronClearSystemRunninLog(boost::asio::any_io_executor executor) { ScheduleOrExit(std::move(executor), Jobs()[3]); }

void StartJobs(boost::asio::any_io_executor executor) {
  CronUpdateExpireAccountStatus(executor);
  CronUpdateOfflineDeviceStatus(executor);
  CronClearVPNAuditLog(executor);
  CronClearSystemRunninLog(executor);
}

}  // namespace tadmin::service
