#pragma once
// CONNECT "/CSCOSSLC/tunnel": admission, the tunnel answer's headers, the
// takeover of the TLS stream, the TUN device and the CSTP channel.
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/router.h"
#include "lib/model/policy.h"

namespace tvpn::internal::core {

// What the tunnel answer's headers are made of.
struct TunnelHeaderInput {
  std::string Address, Netmask, BaseMtu;
  int64_t Mtu = 0, Keepalive = 0, Dpd = 0;
  const tv::model::Policy* Policy = nullptr;
  bool Mobile = false;
  // The product's own client: its keep-alive and bypass answers differ, and
  // it takes the post-auth XML on mobile too.
  bool OwnClient = false;
  std::string DefaultDomain, Hostname, DtlsPort, DtlsSessionId, DtlsSuite;
  bool CstpLzs = false, DtlsLzs = false;
};

// Sets every tunnel header (names exactly as the clients expect them).
// Store values holding control characters are left out of the head; of
// the policy's DNS entries only IPv4 addresses go out, the others are
// named in one line with the policy.
void SetTunnelHeaders(tv::http::Headers& h, const TunnelHeaderInput& in);

// "X-CSTP-Post-Auth-XML" from the policy's domain routes; nothing without
// a policy or without domains.
void SetPostAuthXml(const tv::model::Policy* policy, tv::http::Headers& h);

// Appends a value under exactly this name.
void HttpAddHeader(tv::http::Headers& h, std::string_view name, std::string_view value);

// The network of "addr/len" as "network/mask" (IPv4 or IPv6 notation);
// none for anything else.
std::optional<std::string> SplitRouteText(std::string_view cidr);

// The machine's host name, read once.
const std::string& GatewayHostname();

boost::asio::awaitable<void> LinkTunnel(tv::http::Context& c);
// The own client's CONNECT "/api/v1/vpn/tunnel": cross-origin headers (an
// OPTIONS ends there), then the tunnel as above with the own client's answers.
boost::asio::awaitable<void> VpnTunnel(tv::http::Context& c);

}  // namespace tvpn::internal::core
