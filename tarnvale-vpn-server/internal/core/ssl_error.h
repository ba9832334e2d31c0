#pragma once
// OpenSSL's error queue as a line of text.
#include <string>

namespace tvpn::internal::core {

// The first queued error as text, emptying the queue; `none` when it is empty.
std::string SslErrorText(const char* none = "connection failed");

}  // namespace tvpn::internal::core
