#include "lib/cron/duration.h"

#include <cstdint>
#include <limits>
#include <string>

namespace tv::cron {
namespace {

struct Unit {
  std::string_view name;
  std::int64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text) {
  return {"invalid duration \"" + std::string(text) + "\""};
}

}  // namespace

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(Invalid(text));

  using I128 = __int128;
  const I128 max = std::numeric_limits<std::int64_t>::max();
  I128 total = 0;
  while (!s.empty()) {
    // number: digits, optionally a fraction; at least one digit overall
    I128 whole = 0, frac = 0, scale = 1;
    bool digits = false;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > max) return std::unexpected(Invalid(text));
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && IsDigit(s[i]); ++i) {
        digits = true;
        if (scale < I128{1'000'000'000'000'000'000}) {  // further digits are below 1 ns
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!digits) return std::unexpected(Invalid(text));
    s.remove_prefix(i);

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    const std::string_view unit = s.substr(0, u);
    if (unit.empty())
      return std::unexpected(Error{"missing unit in duration \"" + std::string(text) + "\""});
    const Unit* found = nullptr;
    for (const auto& k : kUnits)
      if (k.name == unit) found = &k;
    if (!found)
      return std::unexpected(Error{"unknown unit \"" + std::string(unit) + "\" in duration \"" +
                                   std::string(text) + "\""});
    s.remove_prefix(u);

    total += whole * found->ns + frac * found->ns / scale;
    if (total > max) return std::unexpected(Invalid(text));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(negative ? -total : total));
}

}  // namespace tv::cron
