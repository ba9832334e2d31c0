/*
 * Converts and compares text one byte at a time through LowerChar and UpperChar; the conversions
 * return a new string and leave the caller's text alone.
 */
#include "lib/text/ascii_case.h"

namespace tv::text {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Besides settling unequal lengths early, this keeps b[i] within range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = LowerChar(s[0]);
  return s;
}

}  // namespace tv::text
