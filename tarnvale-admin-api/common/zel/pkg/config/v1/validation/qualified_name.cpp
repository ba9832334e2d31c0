/*
 * Tests a key of the form "name" or "prefix/name" and returns a message for each condition it
 * breaks. The key is split at its slash, the prefix is held to DNS subdomain form and the name to
 * a looser form that also takes upper case and '_'. Length and characters are tested separately,
 * so one part can give two messages.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/validation/qualified_name.h"

#include <algorithm>

namespace tadmin::common::zel::pkg::config::v1::validation {

namespace {

constexpr std::size_t kNameMaxLength = 63;
constexpr std::size_t kSubdomainMaxLength = 253;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Inner characters are free in order, so "a..b" is a valid name, though not a valid prefix.
bool IsNameChars(std::string_view s) {
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

bool IsLabel(std::string_view s) {
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

bool IsSubdomainChars(std::string_view s) {
  while (true) {
    // Without a dot, find gives npos and substr takes the whole rest as the last label. A trailing
    // dot, as in "a.", leaves an empty rest, which IsLabel refuses.
    auto dot = s.find('.');
    if (!IsLabel(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

const std::string kNameFormat =
    "must consist of letters, digits, '-', '_' or '.', and must start and end with a letter or digit "
    "(e.g. 'MyName', 'my.name' or '123-abc')";
const std::string kSubdomainFormat =
    "must be a lower-case DNS subdomain: labels of lower-case letters, digits and '-', each starting and "
    "ending with a letter or digit, joined by '.' (e.g. 'example.com')";

}  // namespace

std::vector<std::string> IsQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  auto slash = value.find('/');
  std::string_view name = value;
  if (slash != std::string_view::npos) {
    // With two slashes there is no telling prefix from name, so the parts are not judged.
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back("a qualified name " + kNameFormat +
                     ", with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      return errs;
    }
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      if (prefix.size() > kSubdomainMaxLength) {
        errs.push_back("prefix part must be no more than " + std::to_string(kSubdomainMaxLength) + " characters");
      }
      if (!IsSubdomainChars(prefix)) errs.push_back("prefix part " + kSubdomainFormat);
    }
  }
  if (name.empty()) {
    // An empty name would also fail the character test; returning here keeps it to one message.
    errs.push_back("name part must be non-empty");
    return errs;
  }
  if (name.size() > kNameMaxLength) {
    errs.push_back("name part must be no more than " + std::to_string(kNameMaxLength) + " characters");
  }
  if (!IsNameChars(name)) errs.push_back("name part " + kNameFormat);
  return errs;
}

}  // namespace tadmin::common::zel::pkg::config::v1::validation
