#include "tarnvale-admin-api/controller/dashboard/dashboard.h"

#include <bson/bson.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "lib/cron/duration.h"
#include "lib/model/account.h"
#include "lib/model/collections.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/utils/gateway_client.h"

namespace tadmin::controller::dashboard {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;
using tv::record::Time;
using namespace std::chrono;

constexpr int64_t kStatusUp = 2;
constexpr int64_t kStatusClosed = 3;
constexpr int kTopCount = 10;

struct PeriodInput {
  static constexpr const char* kTypeName = "PeriodInput";
  std::string start, end;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("start", r.start);
    v.Text("end", r.end);
  }
};

Clock::time_point ToPoint(Time t) { return Clock::time_point(milliseconds(t.ms)); }

// The local time text, to the second.
std::string LocalText(Clock::time_point p) {
  std::time_t t = Clock::to_time_t(p);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The same clock time 7 calendar days back.
Clock::time_point WeekBefore(Clock::time_point now) {
  std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= 7;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// kit::ParseLocalTime, with a fraction of a second after the seconds.
std::expected<Time, std::string> ParsePeriodTime(std::string_view text) {
  constexpr size_t kWhole = 19;  // "YYYY-MM-DD hh:mm:ss"
  if (text.size() > kWhole + 1 && text[kWhole] == '.' &&
      std::all_of(text.begin() + kWhole + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    auto whole = kit::ParseLocalTime(text.substr(0, kWhole));
    if (!whole) return std::unexpected(whole.error());
    std::string frac(text.substr(kWhole + 1, 3));
    frac.resize(3, '0');
    return Time{whole->ms + std::stoi(frac)};
  }
  return kit::ParseLocalTime(text);
}

asio::awaitable<std::optional<Period>> BindPeriod(tv::http::Context& c) {
  PeriodInput in;
  if (!kit::Bind(in, c)) co_return std::nullopt;
  auto p = PeriodOf(in.start, in.end, Clock::now());
  if (!p) {
    kit::Reply(c, kit::ParamFail(p.error()));
    co_return std::nullopt;
  }
  co_return *p;
}

tv::mongo::Doc TrendPipeline(const Period& p) {
  return tv::mongo::Doc(BCON_NEW(
      "pipeline", "[",
      "{", "$match", "{",
        "createTime", "{", "$gte", BCON_DATE_TIME(p.start.ms), "$lt", BCON_DATE_TIME(p.end.ms), "}",
        "accountId", "{", "$ne", BCON_UTF8(""), "}",
      "}", "}",
      // days cut at midnight UTC+8, whatever the server's zone
      "{", "$group", "{",
        "_id", "{", "$dateToString", "{", "format", BCON_UTF8("%Y-%m-%d"),
          "date", "{", "$add", "[", BCON_UTF8("$createTime"), BCON_INT64(28800000), "]", "}", "}", "}",
        "accountIds", "{", "$addToSet", BCON_UTF8("$accountId"), "}",
      "}", "}",
      "{", "$sort", "{", "_id", BCON_INT32(1), "}", "}",
      "{", "$project", "{", "_id", BCON_INT32(1), "accountIds", BCON_INT32(1), "}", "}",
      "]"));
}

kit::Answer Trend(tv::mongo::Copy& db, const Period& p) {
  tv::mongo::Doc pipeline = TrendPipeline(p);
  auto docs = tv::mongo::Aggregate(db, tm::ActiveLogTableName, pipeline.get());
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  if (!docs) return docs.error().not_found ? kit::Ok(rows) : kit::StoreFail(docs.error());
  for (const auto& d : *docs) {
    nlohmann::ordered_json row;
    std::vector<std::string> ids;
    std::string date;
    tv::record::BsonReader r(d.get());
    r.TextList("accountIds", ids);
    r.Text("_id", date);
    row["accountIds"] = ids;
    row["date"] = date;
    rows.push_back(std::move(row));
  }
  return kit::Ok(rows);
}

// Every tunnel record of the period, newest first.
std::expected<std::vector<ConnectRecord>, tv::mongo::Error> TunnelRecords(tv::mongo::Copy& db, const Period& p) {
  tv::mongo::Doc filter(BCON_NEW("createTime", "{", "$gte", BCON_DATE_TIME(p.start.ms), "$lt",
                                 BCON_DATE_TIME(p.end.ms), "}", "status", "{", "$in", "[",
                                 BCON_INT32(kStatusUp), BCON_INT32(kStatusClosed), "]", "}"));
  // Tens of thousands of records a week: only the three fields read cross
  // the wire, in batches the store need not hold all at once.
  tv::mongo::Doc opts(BCON_NEW("sort", "{", "createTime", BCON_INT32(-1), "}", "projection", "{", "_id",
                               BCON_INT32(0), "accountId", BCON_INT32(1), "status", BCON_INT32(1), "createTime",
                               BCON_INT32(1), "}", "batchSize", BCON_INT32(2000)));
  auto docs = tv::mongo::FindAll(db, tm::ActiveLogTableName, filter.get(), opts.get());
  if (!docs) return std::unexpected(docs.error());
  std::vector<ConnectRecord> out;
  for (const auto& d : *docs) {
    ConnectRecord rec;
    tv::record::BsonReader r(d.get());
    r.Text("accountId", rec.accountId);
    r.Int("status", rec.status);
    r.Date("createTime", rec.at);
    out.push_back(std::move(rec));
  }
  return out;
}

kit::Answer Top10(tv::mongo::Copy& db, const Period& p) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point reference = std::min(ToPoint(p.end), now);
  // a failed read is answered, not shown as a shorter list
  auto records = TunnelRecords(db, p);
  if (!records) return kit::StoreFail(records.error());
  auto totals = ConnectedTime(*records, p.start, reference);
  const size_t top = std::min<size_t>(totals.size(), kTopCount);
  std::vector<std::string> accounts;
  for (size_t i = 0; i < top; ++i) accounts.push_back(totals[i].first);
  const kit::Names names = kit::Names::Read(db, tm::AccountTableName, accounts);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (size_t i = 0; i < top; ++i) {
    // an invalid id still takes one of the ten places
    if (!kit::ValidId(totals[i].first)) continue;
    rows.push_back({{"accountName", names.Of(totals[i].first)},
                    {"duration", tv::cron::FormatDuration(totals[i].second)}});
  }
  return kit::Ok(rows);
}

// The two store figures of the overview; a failed count is answered, not shown as 0.
kit::Answer StoreFigures(tv::mongo::Copy& db) {
  auto accounts = kit::Count(db, tm::AccountTableName, kit::Filter().Eq("status", tm::kAccountActive));
  if (!accounts) return kit::StoreFail(accounts.error());
  auto ip_maps = kit::Count(db, tm::IpMapTableName, kit::Filter());
  if (!ip_maps) return kit::StoreFail(ip_maps.error());
  return kit::Ok({{"accountCount", *accounts}, {"ipMapCount", *ip_maps}});
}

}  // namespace

std::expected<Period, std::string> PeriodOf(std::string_view start, std::string_view end, Clock::time_point now) {
  const std::string start_text = start.empty() ? LocalText(WeekBefore(now)) : std::string(start);
  const std::string end_text = end.empty() ? LocalText(now) : std::string(end);
  auto s = ParsePeriodTime(start_text);
  if (!s) return std::unexpected(s.error());
  auto e = ParsePeriodTime(end_text);
  if (!e) return std::unexpected(e.error());
  return Period{*s, *e};
}

std::vector<std::pair<std::string, nanoseconds>> ConnectedTime(const std::vector<ConnectRecord>& newest_first,
                                                               Time start, Clock::time_point reference) {
  struct State {
    int64_t status;
    Clock::time_point at;
  };
  std::map<std::string, nanoseconds> total;
  std::map<std::string, State> state;
  std::vector<std::string> met;  // first appearance, for a stable order of equal totals
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    const ConnectRecord& rec = *it;
    if (total.emplace(rec.accountId, nanoseconds(0)).second) met.push_back(rec.accountId);
    const Clock::time_point at = ToPoint(rec.at);
    if (rec.status == kStatusClosed) {
      auto [st, fresh] = state.try_emplace(rec.accountId, State{kStatusUp, ToPoint(start)});
      if (st->second.status == kStatusUp) total[rec.accountId] += at - st->second.at;
    }
    state[rec.accountId] = State{rec.status, at};
  }
  for (const auto& [id, st] : state)
    if (st.status == kStatusUp) total[id] += reference - st.at;
  std::vector<std::pair<std::string, nanoseconds>> out;
  out.reserve(met.size());
  for (const std::string& id : met) out.emplace_back(id, total[id]);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

asio::awaitable<void> GetPlatformOverview(tv::http::Context& c) {
  kit::StoreJob job = StoreFigures;
  kit::Answer a = co_await kit::RunLong(c, job);
  if (a.code != tv::resp::kCodeOk) {
    kit::Reply(c, a);
    co_return;
  }
  auto sessions = co_await utils::GetVpnOnlineSession();
  if (!sessions) {
    kit::Reply(c, kit::ParamFail(sessions.error()));
    co_return;
  }
  a.result["sessionCount"] = sessions->size();
  kit::Reply(c, a);
}

asio::awaitable<void> GetActiveAccountTrend(tv::http::Context& c) {
  auto period = co_await BindPeriod(c);
  if (!period) co_return;
  kit::StoreJob job = [p = *period](tv::mongo::Copy& db) { return Trend(db, p); };
  kit::Answer a = co_await kit::RunLong(c, job);
  kit::Reply(c, a);
}

asio::awaitable<void> GetActiveAccountTop10(tv::http::Context& c) {
  auto period = co_await BindPeriod(c);
  if (!period) co_return;
  kit::StoreJob job = [p = *period](tv::mongo::Copy& db) { return Top10(db, p); };
  kit::Answer a = co_await kit::RunLong(c, job);
  kit::Reply(c, a);
}

}  // namespace tadmin::controller::dashboard
