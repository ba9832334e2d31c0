/*
 * Turns a text such as "1.5MB" into a byte count and keeps the trimmed text beside it.
 * UnmarshalString picks the factor from the unit, and ParseBytes checks the number in front of it,
 * multiplies and truncates. The grammar is checked by hand before strtod_l runs, because that
 * function would silently stop at the first bad character. Both members are assigned after the
 * last check, so a failure leaves the old pair intact.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/types/bandwidth_quantity.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "lib/text/ascii_case.h"
#include "lib/text/go_quote.h"
#include "lib/text/hex.h"
#include "lib/text/trim.h"

namespace tadmin::common::zel::pkg::config::types {

namespace {

namespace errors = util::errors;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::unexpected<errors::Error> SyntaxError(std::string_view num) {
  return errors::Fail("strconv.ParseFloat: parsing " + tv::text::GoQuote(num) + ": invalid syntax");
}

std::unexpected<errors::Error> RangeError(std::string_view num) {
  return errors::Fail("strconv.ParseFloat: parsing " + tv::text::GoQuote(num) + ": value out of range");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return tv::text::HexValue(c) >= 0; }

// Decimal or hexadecimal floating-point literal with an optional sign; a
// hexadecimal mantissa needs its binary exponent.
bool WellFormed(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The size is at least i here, so the subtraction cannot wrap, and the length test guards both
  // reads.
  bool hex = s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  auto digit = hex ? IsHexDigit : IsDigit;
  bool digits = false;
  while (i < s.size() && digit(s[i])) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, digits = true;
  }
  if (!digits) return false;
  bool has_exp = i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  // "0x10" is refused while "0x1p4" is accepted and means 16. The marker is p because e is itself
  // a hexadecimal digit.
  if (hex && !has_exp) return false;
  if (has_exp) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool exp_digits = false;
    while (i < s.size() && IsDigit(s[i])) ++i, exp_digits = true;
    if (!exp_digits) return false;
  }
  // Characters left over, such as the blank in "1.5 ", make the number malformed.
  return i == s.size();
}

// Parses independently of the process locale.
double ToDouble(const std::string& s) {
  // Created once on first use and kept for the life of the process.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// A number that is not finite, or a byte count that does not fit in 64
// bits, is refused: converting it to an integer would be undefined.
errors::Result<std::int64_t> ParseBytes(std::string_view num, std::int64_t base) {
  std::string_view unsigned_part = num;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) unsigned_part.remove_prefix(1);
  // Infinity is spelled correctly but has no byte count, so it is a range error. NaN is not caught
  // here and fails the grammar check as a syntax error.
  if (tv::text::EqualsIgnoreCase(unsigned_part, "inf") || tv::text::EqualsIgnoreCase(unsigned_part, "infinity"))
    return RangeError(num);
  if (!WellFormed(num)) return SyntaxError(num);
  double f = ToDouble(std::string(num));
  // An overflow such as 1e400 comes back from strtod_l as infinity.
  if (!std::isfinite(f)) return RangeError(num);
  // Truncates toward zero: 0.1KB is 102.4 and becomes 102 bytes.
  double bytes = std::trunc(f * static_cast<double>(base));
  // 2^63 itself is out of range; every double below it converts exactly.
  if (!(bytes < 9223372036854775808.0 && bytes >= -9223372036854775808.0)) return RangeError(num);
  return static_cast<std::int64_t>(bytes);
}

}  // namespace

util::errors::Result<void> BandwidthQuantity::UnmarshalString(std::string_view text) {
  std::string_view s = tv::text::TrimSpace(text);
  if (s.empty()) return {};
  std::int64_t base = 0;
  if (EndsWith(s, "MB")) {
    base = MB;
  } else if (EndsWith(s, "KB")) {
    base = KB;
  } else {
    return errors::Fail("unit not support");
  }
  // Cuts off the two unit letters only, so a blank before the unit stays in the number and is
  // refused.
  auto bytes = ParseBytes(s.substr(0, s.size() - 2), base);
  if (!bytes) return std::unexpected(bytes.error());
  s_ = std::string(s);
  i_ = *bytes;
  return {};
}

bool BandwidthQuantity::Equal(const BandwidthQuantity& other) const {
  // Presence is judged by the text, not the count, so "0KB" differs from an unset quantity
  // although both hold 0 bytes.
  bool absent = s_.empty(), other_absent = other.s_.empty();
  if (absent || other_absent) return absent == other_absent;
  return i_ == other.i_;
}

util::errors::Result<BandwidthQuantity> NewBandwidthQuantity(std::string_view text) {
  BandwidthQuantity q;
  if (auto r = q.UnmarshalString(text); !r) return std::unexpected(r.error());
  return q;
}

}  // namespace tadmin::common::zel::pkg::config::types
