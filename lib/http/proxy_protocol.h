#pragma once
// PROXY protocol headers (versions 1 and 2) that a load balancer puts in
// front of a connection to name the real client.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tv::http {

struct ProxyHeader {
  // The client's address as "ip:port" ("[ip]:port" for IPv6); empty when the
  // header says to keep the connection's own address (LOCAL, UNKNOWN, UNIX).
  std::string source;
};

inline constexpr std::string_view kProxyV1Prefix = "PROXY ";
inline constexpr std::string_view kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
inline constexpr size_t kProxyV1MaxLength = 107;  // including "\r\n"
inline constexpr size_t kProxyV2FixedLength = 16;

// One version 1 line, ending in "\r\n".
std::expected<ProxyHeader, std::string> ParseProxyV1(std::string_view line);

// Length of the address block that follows the 16 fixed bytes of a version 2 header.
size_t ProxyV2BodyLength(std::string_view fixed16);

// A whole version 2 header: the 16 fixed bytes and the address block.
std::expected<ProxyHeader, std::string> ParseProxyV2(std::string_view header);

// A PROXY header (command PROXY, transport TCP) naming a connection from
// the source to the destination; numeric addresses, IPv6 when the source
// is (an IPv4 destination is then mapped). Version 1 is the text line,
// version 2 the binary header. Fails for an address that is not numeric.
std::expected<std::string, std::string> FormatProxyHeader(int version, std::string_view src_ip, uint16_t src_port,
                                                          std::string_view dst_ip, uint16_t dst_port);

// Formats an address for Request::remote_addr.
std::string JoinHostPort(std::string_view ip, uint16_t port);

}  // namespace tv::http
