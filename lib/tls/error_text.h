#pragma once
// OpenSSL's error queue as text. Both functions empty the queue, so that an
// old error is never read as the cause of a later failure.
#include <string>
#include <string_view>

namespace tv::tls {

// The oldest queued error; `none` when nothing is queued.
std::string FirstErrorText(std::string_view none);

// `what`, then every queued error: the first after ": ", the others after "; ".
std::string ErrorsText(std::string_view what);

}  // namespace tv::tls
