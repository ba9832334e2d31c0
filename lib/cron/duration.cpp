/*
 * Converts durations between text such as "1h30m" and a count of nanoseconds, in both directions.
 * Parsing takes an optional sign and then sums pairs of number and unit in 128-bit arithmetic,
 * refusing a total that does not fit. Formatting splits the count back into hours, minutes and
 * seconds, or uses one smaller unit below a second. The two directions share no state.
 */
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
  // Zero is the one number accepted without a unit; "-0" and "+0" also end here, as the sign is
  // already gone.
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
      // Checked at every digit, so whole stays within 64 bits and its product with the largest
      // unit fits in 128.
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

    // The unit runs up to the next digit or dot, so "1h30m" gives "h" here and leaves "30m" for
    // the next round.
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

    // Multiplies before dividing to keep the fraction: "1.5h" adds 5 * 3600000000000 / 10 ns for
    // its half hour. Anything below 1 ns is cut off.
    total += whole * found->ns + frac * found->ns / scale;
    // The limit applies before the sign, so the lowest 64-bit value is refused as well.
    if (total > max) return std::unexpected(Invalid(text));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(negative ? -total : total));
}

namespace {

// Divides u by 10^prec and gives the digits it dropped as ".ddd" without
// trailing zeros (nothing when they were all zero).
std::string Fraction(uint64_t& u, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(u % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    u /= 10;
  }
  return print ? "." + digits : std::string();
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart in the signed
  // type.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (u == 0) return "0s";
  std::string out;
  if (u < 1'000'000'000) {
    int prec = u < 1000 ? 0 : u < 1'000'000 ? 3 : 6;
    const char* unit = u < 1000 ? "ns" : u < 1'000'000 ? "\xC2\xB5s" : "ms";
    // Must run before u is printed, as it also reduces u to the whole part: 1500000 ns gives ".5"
    // and leaves 1, hence "1.5ms".
    std::string frac = Fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = Fraction(u, 9);  // u: whole seconds
    // Built from the right: 3661.5 s gives "1.5s", then "1m1.5s", then "1h1m1.5s". Hours are not
    // split into days.
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return v < 0 ? "-" + out : out;
}

}  // namespace tv::cron
