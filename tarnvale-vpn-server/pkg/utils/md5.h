#pragma once
#include <string>
#include <string_view>

namespace tvpn::pkg::utils {

// Lowercase hex MD5 of raw immediately followed by salt: account password
// hashes and the internal admin API signature.
std::string Md5Encrypt(std::string_view raw, std::string_view salt);

}  // namespace tvpn::pkg::utils
