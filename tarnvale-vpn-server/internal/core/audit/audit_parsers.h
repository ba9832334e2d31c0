#pragma once
// What the access audit reads from a packet: the access kind, and for TLS
// and HTTP the server name the client asked for. All readers stay within
// the bytes they are given.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tvpn::internal::core {

inline constexpr uint8_t AccessUdp = 1;
inline constexpr uint8_t AccessTcp = 2;   // neither a TLS ClientHello nor an HTTP request head
inline constexpr uint8_t AccessTls = 3;
inline constexpr uint8_t AccessHttp = 4;

struct AccessInfo {
  uint8_t kind = AccessTcp;
  std::string info;  // server name or host; valid UTF-8
  friend bool operator==(const AccessInfo&, const AccessInfo&) = default;
};

// A TLS ClientHello gives AccessTls with the server-name extension's host
// name when it holds only letters, digits, "-" and "."; anything else
// gives AccessTcp.
AccessInfo sniNewParser(std::span<const uint8_t> payload);

// An HTTP/1.x request head complete in the payload gives AccessHttp with the
// request's host (from an absolute target, else the Host header).
AccessInfo httpParser(std::span<const uint8_t> payload);

// A TCP segment (header included): its payload through sniNewParser, then
// httpParser; AccessTcp when neither recognises it.
AccessInfo onTCP(std::span<const uint8_t> segment);

// False when onTCP cannot give anything but AccessTcp for the segment: its
// payload can be neither a ClientHello nor a request head. Reads a few bytes
// of the payload and looks for one blank, no more.
bool MayBeNamed(std::span<const uint8_t> segment);

// Runs of bytes that are not UTF-8 become one U+FFFD each.
std::string ToValidUtf8(std::string_view text);

}  // namespace tvpn::internal::core
