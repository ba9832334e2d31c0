/*
 * Turns policy text into host-order integers or a yes/no answer; a refusal is nullopt or false,
 * with no reason given. The three readers keep no state and do not call each other. Both address
 * readers leave the dotted quad to inet_pton and add checks of their own for what it lets through.
 */
#include "lib/model/policy_values.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <string>

namespace tv::model {

std::optional<Net4> ParseCidr4(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string ip(text.substr(0, slash));
  if (ip.find('\0') != std::string::npos) return std::nullopt;
  const std::string_view bits = text.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // from_chars takes a minus sign but no plus, and stops at the first character that is no digit;
  // hence both the range check and the end check.
  if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size() || n < 0 || n > 32) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask apart; /24 shifts by 8 and
  // gives 0xFFFFFF00.
  const uint32_t mask = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
  return Net4{ntohl(a.s_addr) & mask, mask};
}

std::optional<uint32_t> DottedIpv4(std::string_view text) {
  const std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  // Printing the address back and comparing refuses any other spelling, and text that goes on
  // after a NUL.
  if (s != buf) return std::nullopt;
  return ntohl(a.s_addr);
}

bool ValidateDomain(std::string_view text) {
  const size_t last_dot = text.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  const std::string_view tld = text.substr(last_dot + 1);
  if (tld.size() < 2 || tld.size() > 18) return false;
  for (unsigned char ch : tld)
    if (ch > 0x7F || !std::isalpha(ch)) return false;
  std::string_view labels = text.substr(0, last_dot + 1);
  while (!labels.empty()) {
    const size_t dot = labels.find('.');
    const std::string_view label = labels.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-') return false;
    for (unsigned char ch : label)
      if (ch > 0x7F || !(std::isalnum(ch) || ch == '-')) return false;
    // The slice kept the last dot, so find succeeds on each pass and the loop ends exactly at the
    // empty remainder.
    labels.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace tv::model
