/*
 * Sorts a User-Agent by substring search on a lower-cased copy, then reads a version from its last
 * word. System, client and version are found independently, so one may be unknown while the others
 * are set.
 */
#include "tarnvale-vpn-server/pkg/utils/user_agent.h"

#include "lib/text/ascii_case.h"

namespace tvpn::pkg::utils {
namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Groups of digits, each followed by at most one dot: "4.10.05095", "9.", "12".
bool IsDottedDigits(std::string_view s) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  // Remembers whether the previous character was a dot, which is all the state needed to refuse
  // "1..2" in a single pass.
  bool after_dot = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      after_dot = false;
    } else if (c == '.' && !after_dot) {
      after_dot = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

UserAgent ParseUserAgent(std::string_view user_agent) {
  if (user_agent.empty()) return {"Unknown", "Unknown", ""};
  const std::string ua = tv::text::Lower(user_agent);

  UserAgent out;
  // The first match wins, so the order matters: Android clients usually name Linux as well and
  // must be tested before it.
  if (Contains(ua, "windows"))
    out.os = "Windows";
  else if (Contains(ua, "iphone") || Contains(ua, "apple"))
    out.os = "IOS";
  else if (Contains(ua, "mac os") || Contains(ua, "darwin"))
    out.os = "MacOS";
  else if (Contains(ua, "android"))
    out.os = "Android";
  else if (Contains(ua, "linux"))
    out.os = "Linux";
  else
    out.os = "Unknown";

  if (Contains(ua, "anyconnect"))
    out.client = "AnyConnect";
  else if (Contains(ua, "openconnect"))
    out.client = "OpenConnect";
  else if (Contains(ua, "brevano"))
    out.client = "Brevano";
  else if (Contains(ua, "tarnvale"))
    out.client = "Tarnvale";
  else
    out.client = "Unknown";

  // Without a blank the whole text is the last word; after a trailing blank it is empty and gives
  // no version.
  std::string_view last(ua);
  if (auto blank = last.rfind(' '); blank != std::string_view::npos) last.remove_prefix(blank + 1);
  if (!last.empty() && last[0] == 'v') last.remove_prefix(1);
  if (IsDottedDigits(last)) out.version = std::string(last);
  return out;
}

}  // namespace tvpn::pkg::utils
