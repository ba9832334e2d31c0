/*
 * Turns schedule text into a Schedule holding either an interval or one bit set per field. Parse
 * cuts the text at whitespace and looks for a leading "@" first: "@every" hands its duration to
 * ParseDuration, and the other descriptors go through Parse again as six-field text. Plain fields
 * go one at a time to ParseField, which cuts them at commas, slashes and dashes and has Number
 * read the pieces. The first error met ends the parse, so no half-filled Schedule is returned.
 */
#include <cctype>
#include <string>
#include <vector>

#include "lib/cron/duration.h"
#include "lib/cron/schedule.h"
#include "lib/text/ascii_case.h"

namespace tv::cron {
namespace {

// Both ends are inclusive. ParseField takes max == 7 as the mark of the weekday field, so a new
// field with that maximum would get the Sunday handling too.
struct Bounds {
  const char* name;
  int min, max;
  const char* const* names;  // names[i] is value min+i; null when none
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr Bounds kSecond{"second", 0, 59, nullptr};
constexpr Bounds kMinute{"minute", 0, 59, nullptr};
constexpr Bounds kHour{"hour", 0, 23, nullptr};
constexpr Bounds kDom{"day-of-month", 1, 31, nullptr};
constexpr Bounds kMonth{"month", 1, 12, kMonthNames};
constexpr Bounds kDow{"day-of-week", 0, 7, kDayNames};  // 7 is Sunday again

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Keeps empty pieces, so "1,,2" gives "1", "" and "2", and returns at least one piece even for
// empty text. The pieces are views into the caller's text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Names are tried first, in lower case: "JAN" is entry 0 of a field starting at 1, so 1. Digits
// are not held against min and max here; ParseField does that. The four-character limit keeps v at
// 9999 or below, so it cannot overflow.
std::expected<int, Error> Number(std::string_view s, const Bounds& b, std::string_view item) {
  if (b.names) {
    const std::string lower = tv::text::Lower(s);
    for (int i = 0; b.names[i]; ++i)
      if (lower == b.names[i]) return b.min + i;
  }
  if (s.empty() || s.size() > 4)
    return std::unexpected(Error{std::string(b.name) + ": bad value " + Quote(s) + " in " + Quote(item)});
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return std::unexpected(Error{std::string(b.name) + ": bad value " + Quote(s) + " in " + Quote(item)});
    v = v * 10 + (c - '0');
  }
  return v;
}

struct FieldBits {
  std::uint64_t bits = 0;
  bool star = false;
};

std::expected<FieldBits, Error> ParseField(std::string_view field, const Bounds& b) {
  FieldBits out;
  for (std::string_view item : Split(field, ',')) {
    if (item.empty())
      return std::unexpected(Error{std::string(b.name) + ": empty list entry in " + Quote(field)});
    const auto parts = Split(item, '/');
    if (parts.size() > 2)
      return std::unexpected(Error{std::string(b.name) + ": more than one \"/\" in " + Quote(item)});
    int step = 1;
    if (parts.size() == 2) {
      auto s = Number(parts[1], {b.name, 0, 0, nullptr}, item);
      if (!s) return std::unexpected(s.error());
      if (*s < 1)
        return std::unexpected(Error{std::string(b.name) + ": step must be at least 1 in " + Quote(item)});
      step = *s;
    }
    int lo, hi;
    const std::string_view range = parts[0];
    if (range == "*" || range == "?") {
      lo = b.min;
      hi = b.max == 7 ? 6 : b.max;  // "*" for weekdays is 0-6
      if (step == 1) out.star = true;
    } else {
      const auto ends = Split(range, '-');
      if (ends.size() > 2)
        return std::unexpected(Error{std::string(b.name) + ": more than one \"-\" in " + Quote(item)});
      auto a = Number(ends[0], b, item);
      if (!a) return std::unexpected(a.error());
      lo = hi = *a;
      if (ends.size() == 2) {
        auto z = Number(ends[1], b, item);
        if (!z) return std::unexpected(z.error());
        hi = *z;
      } else if (parts.size() == 2) {
        hi = b.max;  // "a/n" runs from a to the end of the range
      }
      // This check also keeps v below 64 in the shift further down.
      if (lo < b.min || hi > b.max)
        return std::unexpected(Error{std::string(b.name) + ": " + Quote(item) + " is outside " +
                                     std::to_string(b.min) + "-" + std::to_string(b.max)});
      if (lo > hi)
        return std::unexpected(Error{std::string(b.name) + ": range " + Quote(item) +
                                     " starts after it ends"});
    }
    // "10/20" for minutes has lo 10 and hi 59 and sets bits 10, 30 and 50.
    for (int v = lo; v <= hi; v += step) out.bits |= std::uint64_t{1} << v;
  }
  // Weekday() yields 0-6, so bit 7 moves to bit 0: "5-7" sets bits 5, 6 and 7 and ends up as 5, 6
  // and 0.
  if (b.max == 7 && (out.bits >> 7) & 1) out.bits = (out.bits & ~(std::uint64_t{1} << 7)) | 1;
  return out;
}

const char* FieldList(Fields f) {
  return f == Fields::Six ? "second minute hour day-of-month month day-of-week"
                          : "minute hour day-of-month month day-of-week";
}

struct Descriptor {
  std::string_view name;
  std::string_view six;  // the same schedule written with six fields
};

constexpr Descriptor kDescriptors[] = {
    {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
};

}  // namespace

std::expected<Schedule, Error> Parse(std::string_view spec, ParseOptions options) {
  const auto words = Words(spec);
  if (words.empty()) return std::unexpected(Error{"empty schedule"});

  if (words[0].starts_with('@')) {
    if (!options.descriptors)
      return std::unexpected(Error{"descriptors such as " + Quote(words[0]) + " are not accepted here"});
    if (words[0] == "@every") {
      if (words.size() != 2)
        return std::unexpected(Error{"\"@every\" needs one duration, such as \"@every 10m\", not " + Quote(spec)});
      auto d = ParseDuration(words[1]);
      if (!d) return std::unexpected(Error{"bad interval in " + Quote(spec) + ": " + d.error().text});
      // Schedule::Every would raise zero or less to one second, so they have to be refused before
      // it.
      if (d->count() <= 0)
        return std::unexpected(Error{"the interval in " + Quote(spec) + " must be positive"});
      return Schedule::Every(*d);
    }
    for (const auto& d : kDescriptors) {
      if (d.name != words[0]) continue;
      if (words.size() != 1)
        return std::unexpected(Error{Quote(d.name) + " takes no fields, got " + Quote(spec)});
      // The table text holds no descriptor, so this goes one level deep, and it works the same
      // whether the caller asked for five fields or six.
      return Parse(d.six, {Fields::Six, false});
    }
    return std::unexpected(Error{"unknown descriptor " + Quote(words[0])});
  }

  const std::size_t want = options.fields == Fields::Six ? 6 : 5;
  if (words.size() != want)
    return std::unexpected(Error{"expected " + std::to_string(want) + " fields (" +
                                 FieldList(options.fields) + "), found " +
                                 std::to_string(words.size()) + " in " + Quote(spec)});
  std::size_t i = 0;
  Schedule s;
  if (options.fields == Fields::Six) {
    auto f = ParseField(words[i++], kSecond);
    if (!f) return std::unexpected(f.error());
    s.second_ = f->bits;
  } else {
    s.second_ = 1;  // second 0
  }
  // In written order; the bits indices below rely on it, and i already stands past the seconds
  // field if there was one.
  const Bounds* rest[] = {&kMinute, &kHour, &kDom, &kMonth, &kDow};
  FieldBits bits[5];
  for (int k = 0; k < 5; ++k) {
    auto f = ParseField(words[i++], *rest[k]);
    if (!f) return std::unexpected(f.error());
    bits[k] = *f;
  }
  s.minute_ = bits[0].bits;
  s.hour_ = bits[1].bits;
  s.dom_ = bits[2].bits;
  s.dom_star_ = bits[2].star;
  s.month_ = bits[3].bits;
  s.dow_ = bits[4].bits;
  s.dow_star_ = bits[4].star;
  return s;
}

}  // namespace tv::cron
