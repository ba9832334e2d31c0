#pragma once
// What a client's User-Agent says about its system, program and version.
#include <string>
#include <string_view>

namespace tvpn::pkg::utils {

struct UserAgent {
  std::string os;       // Windows, IOS, MacOS, Android, Linux or Unknown
  std::string client;   // AnyConnect, OpenConnect, Brevano, Tarnvale or Unknown
  std::string version;  // dotted digits from the last word, else empty
};

// Linear in the length of the text, whatever a client sends.
UserAgent ParseUserAgent(std::string_view user_agent);

}  // namespace tvpn::pkg::utils
