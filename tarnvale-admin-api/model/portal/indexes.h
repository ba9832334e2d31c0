#pragma once
// Start-up of the portal collections shared with the gateway.
#include <expected>
#include <string>

namespace tadmin::model::portal {

// The indexes of Portal_ApplicationCategory and Portal_Category; the error is the line to print.
std::expected<void, std::string> EnsureIndexes();

}  // namespace tadmin::model::portal
