#pragma once
// How the gateway reads a policy's addresses, networks and domain names. The
// admin program refuses at saving what these refuse, so what is stored is
// what the gateway applies.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tv::model {

// An IPv4 network, host byte order, host bits cleared.
struct Net4 {
  uint32_t addr = 0, mask = 0;
};

// "a.b.c.d/n" with n from 0 to 32; anything else is none.
std::optional<Net4> ParseCidr4(std::string_view text);

// The address whose dotted form is exactly this text (host byte order).
std::optional<uint32_t> DottedIpv4(std::string_view text);

// A whole domain name: labels of letters, digits and inner hyphens, and a
// final label of 2 to 18 letters.
bool ValidateDomain(std::string_view text);

}  // namespace tv::model
