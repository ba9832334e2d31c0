/*
 * Splits addresses into host and port and reduces host texts to one comparable form. CanonicalHost
 * decides by the colons whether there is a port, and only then lets SplitHostPort take it off and
 * report malformed addresses.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/http/canonical_host.h"

#include <algorithm>
#include <cctype>

#include "lib/text/ascii_case.h"

namespace tadmin::common::zel::pkg::util::http {

namespace {

std::unexpected<errors::Error> AddrError(std::string_view addr, std::string_view why) {
  return errors::Fail("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

errors::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return AddrError(hp, "missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return AddrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrError(hp, "missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return AddrError(hp, "too many colons in address");
      return AddrError(hp, "missing port in address");
    }
    host = hp.substr(1, end - 1);
    // The bracket searches below start past the pair just accepted: for "[::1]:443" j is 1 and k
    // is 5, so only a second '[' or ']' is an error.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hp, "too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return AddrError(hp, "unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return AddrError(hp, "unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hp.substr(i + 1)));
}

errors::Result<std::string> CanonicalHost(std::string_view text) {
  std::string host = tv::text::Lower(text);
  auto colons = std::count(host.begin(), host.end(), ':');
  // Several colons without "]:" are a bare IPv6 address: "fe80::1" stays whole, while "[::1]:8443"
  // is split.
  bool has_port = colons == 1 || (colons > 1 && host.starts_with('[') && host.find("]:") != std::string::npos);
  if (has_port) {
    auto split = SplitHostPort(host);
    if (!split) return std::unexpected(split.error());
    host = split->first;
  }
  // Done after the split, so that "example.com.:443" loses its dot too.
  if (host.ends_with('.')) host.pop_back();
  return host;
}

}  // namespace tadmin::common::zel::pkg::util::http
