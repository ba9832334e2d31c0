#pragma once
// The console's home page: three figures of the installation, the distinct
// accounts active per day and the ten accounts with the longest tunnel time
// in a period. Read-only.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"
#include "lib/record/record.h"

namespace tadmin::controller::dashboard {

// GET /platform/overview → {accountCount, ipMapCount, sessionCount}.
boost::asio::awaitable<void> GetPlatformOverview(tv::http::Context& c);
// GET /platform/activeAccountTrend?start=&end= → [{accountIds, date}], days cut at midnight UTC+8.
boost::asio::awaitable<void> GetActiveAccountTrend(tv::http::Context& c);
// GET /platform/activeAccountTop10?start=&end= → [{accountName, duration}], longest first.
boost::asio::awaitable<void> GetActiveAccountTop10(tv::http::Context& c);

using Clock = std::chrono::system_clock;

// The period of the two lists: start inclusive, end exclusive. An empty
// text takes its default: the current local time 7 calendar days back, and
// the current local time, both to the second. Texts are local
// "YYYY-MM-DD hh:mm:ss", a fraction of a second allowed.
struct Period {
  tv::record::Time start, end;
};
std::expected<Period, std::string> PeriodOf(std::string_view start, std::string_view end, Clock::time_point now);

// One tunnel record of the connection log: status 2 up, 3 closed.
struct ConnectRecord {
  std::string accountId;
  int64_t status = 0;
  tv::record::Time at;
};
// Connected time per account from the period's records, newest first as
// read: a close after an up adds the time between; a close with nothing
// before it counts from the period start; a tunnel still up counts to
// `reference`. Every account met is listed, longest first.
std::vector<std::pair<std::string, std::chrono::nanoseconds>> ConnectedTime(
    const std::vector<ConnectRecord>& newest_first, tv::record::Time start, Clock::time_point reference);

}  // namespace tadmin::controller::dashboard
