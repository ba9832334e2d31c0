/*
 * Splits a listen address into host and port, telling a missing colon from a bad port.
 */
#include "lib/http/listen_address.h"

#include <cstdlib>

namespace tv::http {

std::expected<ListenAddress, ListenAddressError> ParseListenAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(ListenAddressError::kNoPort);
  ListenAddress out{std::string(address.substr(0, colon)), std::nullopt};
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  const std::string port(address.substr(colon + 1));
  if (port.empty()) return out;
  char* end = nullptr;
  const long n = std::strtol(port.c_str(), &end, 10);
  // Text such as "80x" stops strtol early and fails the first test; a number too big for long is
  // clamped and fails the range.
  if (end != port.c_str() + port.size() || n < 0 || n > 65535) return std::unexpected(ListenAddressError::kBadPort);
  out.port = static_cast<std::uint16_t>(n);
  return out;
}

}  // namespace tv::http
