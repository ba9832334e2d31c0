// The server name of a TLS ClientHello. Offsets count from the handshake
// message (past the 5-byte record header); the length fields of the record
// and the message are not trusted, only the bytes present are.
#include "tarnvale-vpn-server/internal/core/audit/audit_parsers.h"

#include <optional>

namespace tvpn::internal::core {
namespace {

bool IsHostNameChar(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

size_t Be16(std::span<const uint8_t> b, size_t at) { return size_t{b[at]} << 8 | b[at + 1]; }

// The host-name entry of the first server-name extension, when every byte it
// needs is present.
std::optional<std::string_view> ServerName(std::span<const uint8_t> rest) {
  const size_t n = rest.size();
  if (n <= 38) return std::nullopt;
  const size_t s = rest[38];  // session id length
  if (s + 40 >= n) return std::nullopt;
  const size_t c = Be16(rest, s + 39);  // cipher suites length
  if (s + c + 41 >= n) return std::nullopt;
  const size_t m = rest[s + c + 41];  // compression methods length
  if (s + c + m + 42 >= n) return std::nullopt;
  size_t p = s + c + m + 44;  // past the extensions length
  while (p + 4 < n) {
    const size_t type = Be16(rest, p);
    const size_t len = Be16(rest, p + 2);
    if (type == 0) {
      // list length (2), entry type (1), name length (2), name
      if (p + 8 >= n || rest[p + 6] != 0) return std::nullopt;
      const size_t name_len = Be16(rest, p + 7);
      if (p + 9 + name_len > n) return std::nullopt;
      return std::string_view(reinterpret_cast<const char*>(rest.data() + p + 9), name_len);
    }
    p += 4 + len;
  }
  return std::nullopt;
}

}  // namespace

AccessInfo sniNewParser(std::span<const uint8_t> payload) {
  if (payload.size() <= 5 || payload[0] != 0x16 || payload[1] != 0x03 || payload[5] != 0x01) return {};
  AccessInfo out{AccessTls, {}};
  auto name = ServerName(payload.subspan(5));
  if (!name) return out;
  for (char ch : *name)
    if (!IsHostNameChar(static_cast<uint8_t>(ch))) return out;
  out.info = std::string(*name);
  return out;
}

}  // namespace tvpn::internal::core
