#pragma once
// The XML login exchange of AnyConnect-protocol clients on POST "/", its two
// answer documents, and the home page on GET "/".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/router.h"

namespace tvpn::internal::core {

// Logins typed as name@this-domain log in as the bare name.
inline constexpr std::string_view kMailDomainSuffix = "@tarnvale.com";

// The parts of a config-auth request the gateway reads; absent is empty.
struct ClientRequest {
  std::string Type;
  std::string GroupSelect;
  std::string SessionToken;
  struct {
    std::string AccountName, Password;
  } Auth;
  struct {
    std::string DeviceType, PlatformVersion, UniqueIdGlobal;
  } DeviceId;
  std::string MacAddress;  // the last mac-address element
};

// Fails unless the body is an XML document whose root is config-auth.
std::optional<ClientRequest> ParseClientRequest(std::string_view body);

struct RequestData {
  std::vector<std::string> Groups;
  std::string Group, Error, SessionId, SessionToken, Banner, ProfileHash, CertHash;
};

inline constexpr int kTplAuthRequest = 0;
inline constexpr int kTplAuthComplete = 1;
// Renders the login form (0) or the completion document (1). Every value is
// XML-escaped; the banner's line feeds become "&#x0A;".
std::string tplRequest(int kind, const RequestData& d);

// Lower-cased, with the mail-domain suffix removed.
std::string NormaliseAccountName(std::string_view name);

// The session's hardware address: the client's mac-address when it parses
// (6, 8 or 20 bytes; colon, hyphen or dotted), else 0x02 and five bytes of
// the MD5 of unique-id-global, else of the token (unique false).
struct MacChoice {
  std::vector<uint8_t> hw;
  std::string text;  // aa:bb:... lower-case
  bool unique = true;
};
MacChoice PickMac(std::string_view mac_text, std::string_view unique_id_global, std::string_view token);

// True for AnyConnect-protocol clients with both aggregate-auth headers.
bool PassesClientGate(const tv::http::Request& req);

boost::asio::awaitable<void> LinkAuth(tv::http::Context& c);
// The own client's POST "/api/v1/vpn/auth": cross-origin headers, then the
// exchange above with the client token of X-Access-Token as the identity.
boost::asio::awaitable<void> VpnAuth(tv::http::Context& c);
boost::asio::awaitable<void> LinkHome(tv::http::Context& c);

}  // namespace tvpn::internal::core
