#pragma once
// The DTLS 1.2 suites the gateway announces at tunnel set-up.
#include <string>
#include <string_view>

namespace tvpn::internal::core {

inline constexpr const char* kDtlsDefaultSuite = "ECDHE-RSA-AES128-GCM-SHA256";

// The first suite of the client's colon-separated list that the gateway
// serves, else the default one.
std::string checkDtls12Ciphersuite(std::string_view offered);

}  // namespace tvpn::internal::core
