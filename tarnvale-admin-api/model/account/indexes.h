#pragma once
// Start-up of the account collections shared with the gateway.
#include <expected>
#include <string>

namespace tadmin::model::account {

// The indexes of Account_DeviceAuth and Account_LoginLog; the error is the line to print.
std::expected<void, std::string> EnsureIndexes();

}  // namespace tadmin::model::account
