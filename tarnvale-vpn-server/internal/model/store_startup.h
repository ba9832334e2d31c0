#pragma once
// The gateway's store start-up: the database session, then index steps 1
// to 4, the server certificate, and index steps 5 to 12. Runs on the main
// thread before any listener exists.
#include <expected>
#include <string>

namespace tvpn::internal::model {

// Connects with the settings' MgoUrl. Failure: the logger line, exit 1.
void ConnectStore();

// Index steps and the certificate set-up in their order. The error is the
// line to print on standard output (without its line feed); the caller
// then ends with status 1.
std::expected<void, std::string> SetupStore();

}  // namespace tvpn::internal::model
