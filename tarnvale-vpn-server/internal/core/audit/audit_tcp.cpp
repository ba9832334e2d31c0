/*
 * Finds the payload of a TCP segment and decides what it carries. Payload strips the header for
 * both entry points: MayBeNamed makes a cheap guess from a few bytes, while onTCP runs the real
 * parsers. The guess must accept whatever those parsers could recognise, because the tunnel may
 * hold back a segment it rejects. ToValidUtf8 stands apart and turns arbitrary bytes into valid
 * text.
 */
#include "tarnvale-vpn-server/internal/core/audit/audit_parsers.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace tvpn::internal::core {
namespace {

std::optional<std::span<const uint8_t>> Payload(std::span<const uint8_t> segment) {
  if (segment.size() <= 12) return std::nullopt;
  // The upper four bits count the header in 32-bit words: 0x50 gives 5, so the payload starts at
  // byte 20. A segment of exactly that length has an empty payload, not none.
  const size_t data_offset = size_t{static_cast<uint8_t>(segment[12] >> 4)} * 4;
  if (segment.size() < data_offset) return std::nullopt;
  return segment.subspan(data_offset);
}

// The characters of a method (RFC 7230 tchar).
bool IsTokenChar(uint8_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero of its string, so a zero byte is excluded first.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool MayBeNamed(std::span<const uint8_t> segment) {
  const auto payload = Payload(segment);
  if (!payload) return false;
  const auto& p = *payload;
  // What sniNewParser looks at first.
  if (p.size() > 5 && p[0] == 0x16 && p[1] == 0x03 && p[5] == 0x01) return true;
  // A request line: method, blank, target up to the next blank, version.
  size_t i = 0;
  while (i < p.size() && IsTokenChar(p[i])) ++i;
  if (i == 0 || i >= p.size() || p[i] != ' ') return false;
  const auto* blank = static_cast<const uint8_t*>(std::memchr(p.data() + i + 1, ' ', p.size() - i - 1));
  if (!blank) return false;
  // For "GET / HTTP/1.1" i is 3, the second blank is at 5 and the version is compared from 6.
  const size_t at = static_cast<size_t>(blank - p.data()) + 1;
  constexpr std::string_view kVersion = "HTTP/";
  return p.size() - at >= kVersion.size() && std::memcmp(p.data() + at, kVersion.data(), kVersion.size()) == 0;
}

AccessInfo onTCP(std::span<const uint8_t> segment) {
  const auto payload = Payload(segment);
  if (!payload) return {};
  for (auto parser : {sniNewParser, httpParser}) {
    auto r = parser(*payload);
    if (r.kind != AccessTcp) return r;
  }
  return {};
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad_run = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len = 0;
    uint32_t min = 0, cp = 0;
    if (b < 0x80) {
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      // min is the smallest value that needs this length: C0 AF decodes to 0x2F, below 0x80, and
      // fails the later check.
      len = 2, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = b & 0x07;
    }
    // An invalid lead byte leaves len at 0; a sequence cut off by the end fails here, before its
    // absent bytes are read.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<uint8_t>(s[i + k]);
      ok = (cb & 0xC0) == 0x80;
      cp = cp << 6 | (cb & 0x3F);
    }
    // No overlong forms, surrogates or code points past U+10FFFF.
    if (ok && len > 1) ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      if (!in_bad_run) out += "\xEF\xBF\xBD";
      in_bad_run = true;
      // Skipping a single byte keeps a valid character that follows a broken lead byte: C3 41
      // gives U+FFFD, then A.
      ++i;
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace tvpn::internal::core
