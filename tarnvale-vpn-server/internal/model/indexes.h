#pragma once
// The indexes the gateway ensures at start-up, in their order.
#include <expected>
#include <string>

namespace tvpn::internal::model {

// Index steps 1 to 4, before the certificate set-up, and 5 to 12 after it.
// The error is the line to print, without its line feed
// ("<collection> Create <index> Failed: <error>").
std::expected<void, std::string> EnsureIndexesBeforeCertificate();
std::expected<void, std::string> EnsureIndexesAfterCertificate();

}  // namespace tvpn::internal::model
