#pragma once
// NTLM (version 2 responses) for proxies that authenticate with it: the
// negotiate message, the server's challenge, the authenticate message.
// Messages are raw bytes; the proxy dialer carries them in Base64.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::transport::ntlm {

using Bytes = std::string;

struct Challenge {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> server_challenge{};
  Bytes target_info;  // the AV pairs, as sent
};

// "DOMAIN\user" -> {"DOMAIN", "user"}; a name without a backslash has no domain.
std::pair<std::string, std::string> SplitDomainUser(std::string_view name);

Bytes NegotiateMessage(std::string_view domain);
util::errors::Result<Challenge> ParseChallenge(std::string_view msg);

// The response key: HMAC-MD5 over the upper-case user and the domain, keyed
// with MD4 of the password (all UTF-16LE).
util::errors::Result<Bytes> NTOWFv2(std::string_view password, std::string_view user, std::string_view domain);

// `timestamp` (Windows file time) is taken from the challenge when it
// carries one; `client_challenge` is 8 random bytes.
util::errors::Result<Bytes> AuthenticateMessage(const Challenge& c, std::string_view user, std::string_view password,
                                                std::string_view domain, const std::array<std::uint8_t, 8>& client_challenge,
                                                std::uint64_t timestamp);

// The file time now, and 8 random bytes.
std::uint64_t FileTimeNow();
std::array<std::uint8_t, 8> RandomClientChallenge();

// HMAC-MD5, for checking responses.
Bytes HmacMd5(std::string_view key, std::string_view data);
// UTF-8 -> UTF-16LE.
Bytes Utf16le(std::string_view s);

}  // namespace tadmin::common::zel::pkg::transport::ntlm
