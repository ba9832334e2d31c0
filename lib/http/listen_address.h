#pragma once
// A listen address as the settings write it: ":port" for every address, or
// "host:port" with an IPv6 host in brackets or bare.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tv::http {

struct ListenAddress {
  std::string host;                   // brackets removed; empty for every address
  std::optional<std::uint16_t> port;  // none when nothing follows the colon
};

enum class ListenAddressError { kNoPort, kBadPort };

// Splits at the last ':'. The port is decimal in 0-65535, leading blanks
// and a sign allowed as strtol reads them.
std::expected<ListenAddress, ListenAddressError> ParseListenAddress(std::string_view address);

}  // namespace tv::http
