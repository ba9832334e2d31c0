#pragma once
// Start-up of the device collection shared with the gateway.
#include <expected>
#include <string>

namespace tadmin::model::device {

// The index of Device; the error is the line to print.
std::expected<void, std::string> EnsureIndexes();

}  // namespace tadmin::model::device
