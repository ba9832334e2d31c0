#pragma once
// Start-up of the identity collections.
#include <expected>
#include <string>

namespace tadmin::model::identity {

// The indexes of Identity_Account, Identity_AccountGroup and Identity_Group;
// the error is the line to print.
std::expected<void, std::string> EnsureIndexes();

}  // namespace tadmin::model::identity
