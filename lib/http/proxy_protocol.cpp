/*
 * Converts PROXY headers between their wire forms and addresses. The parsers check a complete
 * header and reduce it to the source as one "ip:port" string; the destination is not passed on. An
 * empty source is a success, not an error: it stands for headers that give no usable client
 * address. The formatter goes the other way, choosing the address family from the source alone.
 */
#include "lib/http/proxy_protocol.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tv::http {
namespace {

// Empty fields are kept: "a  b" gives three, and a trailing space adds an empty last one. A
// doubled space in a version 1 line thus breaks the field count instead of being skipped. The
// views point into the caller's text.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Decimal digits only, with no leading zero: "0" passes, "080" does not. Five digits at most keep
// the sum below 100000, so it cannot overflow before the range check. The port is written only on
// success.
bool ParsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// The whole field must be the address: inet_pton reads a C string, which
// ends at a NUL the field may carry.
bool ValidIp(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  unsigned char buf[16];
  std::string s(text);
  return inet_pton(family, s.c_str(), buf) == 1;
}

}  // namespace

std::expected<std::string, std::string> FormatProxyHeader(int version, std::string_view src_ip, uint16_t src_port,
                                                          std::string_view dst_ip, uint16_t dst_port) {
  const bool v6 = src_ip.find(':') != std::string_view::npos;
  unsigned char src[16], dst[16];
  // Under IPv6 an IPv4 destination is written in its mapped form.
  auto parse = [v6](std::string_view ip, unsigned char* out, std::string& text) {
    if (ip.find('\0') != std::string_view::npos) return false;
    text = std::string(ip);
    if (!v6) return inet_pton(AF_INET, text.c_str(), out) == 1;
    if (inet_pton(AF_INET6, text.c_str(), out) == 1) return true;
    if (inet_pton(AF_INET, text.c_str(), out + 12) != 1) return false;
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    text = "::ffff:" + text;
    return true;
  };
  std::string src_text, dst_text;
  if (!parse(src_ip, src, src_text) || !parse(dst_ip, dst, dst_text)) {
    return std::unexpected("PROXY header: addresses must be numeric, of one family under IPv4");
  }
  if (version == 1) {
    return fmt::format("PROXY {} {} {} {} {}\r\n", v6 ? "TCP6" : "TCP4", src_text, dst_text, src_port, dst_port);
  }
  const std::size_t n = v6 ? 16 : 4;
  std::string out(kProxyV2Signature);
  out += char(0x21);              // version 2, command PROXY
  out += char(v6 ? 0x21 : 0x11);  // TCP over IPv6 or IPv4
  out += char(0);
  // Two addresses and two ports: 12 bytes for IPv4, 36 for IPv6. Both fit the low length byte, so
  // the high one before it is zero.
  out += char(2 * n + 4);
  out.append(reinterpret_cast<const char*>(src), n);
  out.append(reinterpret_cast<const char*>(dst), n);
  // High byte first, source port before destination port: 8080 is written as 0x1f 0x90.
  for (uint16_t port : {src_port, dst_port}) {
    out += char(port >> 8);
    out += char(port & 0xff);
  }
  return out;
}

std::string JoinHostPort(std::string_view ip, uint16_t port) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::expected<ProxyHeader, std::string> ParseProxyV1(std::string_view line) {
  if (line.size() > kProxyV1MaxLength) return std::unexpected("PROXY v1 header too long");
  if (!line.starts_with(kProxyV1Prefix) || !line.ends_with("\r\n"))
    return std::unexpected("malformed PROXY v1 header");
  line.remove_suffix(2);
  auto parts = SplitSpaces(line);
  // Tested before the field count, since whatever follows UNKNOWN is ignored.
  if (parts.size() >= 2 && parts[1] == "UNKNOWN") return ProxyHeader{};
  // The six are the word PROXY, the protocol, source and destination address, then source and
  // destination port. The destination is checked too, although only the source is returned.
  if (parts.size() != 6) return std::unexpected("malformed PROXY v1 header");
  int family;
  if (parts[1] == "TCP4")
    family = AF_INET;
  else if (parts[1] == "TCP6")
    family = AF_INET6;
  else
    return std::unexpected("unknown PROXY v1 protocol");
  uint16_t sport, dport;
  if (!ValidIp(family, parts[2]) || !ValidIp(family, parts[3]) || !ParsePort(parts[4], sport) ||
      !ParsePort(parts[5], dport))
    return std::unexpected("malformed PROXY v1 address");
  return ProxyHeader{JoinHostPort(parts[2], sport)};
}

// Big-endian: bytes 0x01 0x02 give 258. The casts keep a byte of 0x80 or more from being
// sign-extended. Input shorter than the fixed part gives 0, the same as an empty block, so callers
// check the size themselves.
size_t ProxyV2BodyLength(std::string_view fixed16) {
  if (fixed16.size() < kProxyV2FixedLength) return 0;
  return (static_cast<size_t>(static_cast<unsigned char>(fixed16[14])) << 8) |
         static_cast<unsigned char>(fixed16[15]);
}

std::expected<ProxyHeader, std::string> ParseProxyV2(std::string_view h) {
  if (h.size() < kProxyV2FixedLength || !h.starts_with(kProxyV2Signature))
    return std::unexpected("malformed PROXY v2 header");
  unsigned char ver_cmd = static_cast<unsigned char>(h[12]);
  unsigned char fam = static_cast<unsigned char>(h[13]);
  size_t len = ProxyV2BodyLength(h);
  // The size must match exactly, so from here on `len` also bounds what may be read from the body.
  if (h.size() != kProxyV2FixedLength + len) return std::unexpected("PROXY v2 length mismatch");
  if ((ver_cmd >> 4) != 2) return std::unexpected("unsupported PROXY version");
  unsigned cmd = ver_cmd & 0x0F;
  if (cmd == 0) return ProxyHeader{};  // LOCAL: health check of the balancer itself
  if (cmd != 1) return std::unexpected("unknown PROXY v2 command");
  const unsigned char* body = reinterpret_cast<const unsigned char*>(h.data()) + 16;
  unsigned af = fam >> 4;
  char text[INET6_ADDRSTRLEN];
  if (af == 1) {
    // Two 4-byte addresses and two 2-byte ports, with the source port at offset 8. A longer block
    // is accepted and the rest of it ignored.
    if (len < 12) return std::unexpected("short PROXY v2 IPv4 block");
    inet_ntop(AF_INET, body, text, sizeof text);
    return ProxyHeader{JoinHostPort(text, static_cast<uint16_t>((body[8] << 8) | body[9]))};
  }
  if (af == 2) {
    // The same layout with 16-byte addresses: 36 bytes, source port at offset 32.
    if (len < 36) return std::unexpected("short PROXY v2 IPv6 block");
    inet_ntop(AF_INET6, body, text, sizeof text);
    return ProxyHeader{JoinHostPort(text, static_cast<uint16_t>((body[32] << 8) | body[33]))};
  }
  if (af == 0 || af == 3) return ProxyHeader{};  // unspecified or UNIX: keep the peer
  return std::unexpected("unknown PROXY v2 address family");
}

}  // namespace tv::http
