#pragma once
// The client profile served at /profile.xml and the hash the login answers carry.
#include <string>
#include <string_view>

namespace tvpn::config {

// The profile with the company name and gateway address inserted as given.
std::string BuildProfileXML(std::string_view company_name, std::string_view vpn_address);

// Lowercase hex SHA-1 of the bytes.
std::string Sha1Hex(std::string_view bytes);

}  // namespace tvpn::config
