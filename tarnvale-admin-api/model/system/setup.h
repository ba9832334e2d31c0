#pragma once
// The console collections at start-up: their indexes, and the default
// documents of each collection that is still empty.
#include <expected>
#include <string>

namespace tadmin::model::system {

struct SeedSettings {
  std::string initial_password;  // ADMIN_INITIAL_PASSWORD, read only when System_User is empty
  std::string salt;              // ADMIN_ACCOUNT_PASSWORD_SALT
};

// The ten steps in their order, each on a session copy of its own. Only a
// collection's own count decides its seed, so one that holds any document is
// never touched. Stops at the first failure; the error is the line to print.
std::expected<void, std::string> EnsureCollections(const SeedSettings& settings);

}  // namespace tadmin::model::system
