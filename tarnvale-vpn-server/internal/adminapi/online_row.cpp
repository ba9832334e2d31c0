#include "tarnvale-vpn-server/internal/adminapi/online_row.h"

#include <ctime>

#include <fmt/format.h>

namespace tvpn::internal::adminapi {
namespace {

// Writes the row fields through the record's own field list, times in local form.
class RowWriter {
 public:
  explicit RowWriter(nlohmann::ordered_json& out) : out_(out) {}
  void Text(const char* key, const std::string& v) { out_[key] = v; }
  void Bool(const char* key, bool v) { out_[key] = v; }
  void Int(const char* key, int64_t v) { out_[key] = v; }
  void Date(const char* key, tv::record::Time v) { out_[key] = FormatLocalTime(v); }

 private:
  nlohmann::ordered_json& out_;
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string FormatLocalTime(tv::record::Time t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  const int64_t secs = FloorDiv(t.ms, 1000);
  const int ms = static_cast<int>(t.ms - secs * 1000);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms != 0) {
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

nlohmann::ordered_json OnlineRow(const session::OnlineSession& s) {
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  RowWriter w(row);
  session::OnlineSession::Fields(w, s);
  return row;
}

}  // namespace tvpn::internal::adminapi
