/*
 * Writes and reads HTTP dates, in UTC both ways.
 */
#include "lib/http/http_date.h"

#include <time.h>

namespace tv::http {

std::string FormatHttpDate(std::time_t t) {
  struct tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::string s(text);
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    // Fresh for each form, since a failed attempt may leave some members filled in.
    struct tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // The whole text must match; anything left after the date rejects the form.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace tv::http
