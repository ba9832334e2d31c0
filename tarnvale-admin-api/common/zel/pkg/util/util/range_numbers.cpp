/*
 * Expands comma-separated integers and ranges into a flat list. ParseRangeNumbers cuts the trimmed
 * text at commas, each piece at dashes, and hands the trimmed ends to ParseInt64. The first bad
 * piece stops the reading, and numbers from earlier pieces stay in the result.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/util/range_numbers.h"

#include <charconv>

#include "lib/text/go_quote.h"
#include "lib/text/trim.h"

namespace tadmin::common::zel::pkg::util::util {

namespace {

using tv::text::TrimSpace;

// Returns at least one piece, even for empty text, so "" reaches ParseInt64 and fails there. The
// pieces are views into s and need its storage alive.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

constexpr std::string_view kInvalid = "range number is invalid";

}  // namespace

errors::Result<std::int64_t> ParseInt64(std::string_view s) {
  std::string quoted = "strconv.ParseInt: parsing " + tv::text::GoQuote(s) + ": ";
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return errors::Fail(quoted + "invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return errors::Fail(quoted + "invalid syntax");
  }
  // from_chars rejects a leading plus, so the sign is rebuilt. The minus goes in before parsing
  // because the lowest int64 has no positive counterpart.
  std::string normal = (neg ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto r = std::from_chars(normal.data(), normal.data() + normal.size(), v);
  if (r.ec == std::errc::result_out_of_range) return errors::Fail(quoted + "value out of range");
  return v;
}

RangeNumbers ParseRangeNumbers(std::string_view text) {
  RangeNumbers out;
  for (auto piece : Split(TrimSpace(text), ',')) {
    // A dash is treated as a separator even in front, so "-5" becomes "" and "5" and fails on the
    // empty part.
    auto parts = Split(piece, '-');
    if (parts.size() > 2) {
      out.error = errors::Error(std::string(kInvalid));
      return out;
    }
    // Both ends are read before anything is appended, so "1, 2 - y" leaves just the 1.
    std::vector<std::int64_t> ends;
    for (auto p : parts) {
      auto n = ParseInt64(TrimSpace(p));
      if (!n) {
        out.error = errors::Error(std::string(kInvalid) + ", " + n.error().What());
        return out;
      }
      ends.push_back(*n);
    }
    if (ends.size() == 1) {
      out.numbers.push_back(ends[0]);
      continue;
    }
    if (ends[0] > ends[1]) {
      out.error = errors::Error(std::string(kInvalid));
      return out;
    }
    // The end test follows the push, so a range that ends at the largest int64 stops before ++i
    // could overflow.
    for (std::int64_t i = ends[0];; ++i) {
      out.numbers.push_back(i);
      if (i == ends[1]) break;
    }
  }
  return out;
}

}  // namespace tadmin::common::zel::pkg::util::util
