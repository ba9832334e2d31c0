#pragma once
// The signature every request of the internal admin API must carry:
//   query "appId" (the admin program's id), "timestamp" (Unix seconds) and
//   "nonce" (new for every request), header "Sign" = lowercase hex MD5 of
//   path "?" query, the body for POST and PUT, then the shared application
//   secret. A nonce is taken once while its timestamp is within the window.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/router.h"
#include "tarnvale-vpn-server/internal/middleware/nonce_window.h"

namespace tvpn::internal::middleware {

// How far the timestamp may lie from the clock, either way.
inline constexpr std::chrono::seconds kSignWindow{180};
// The admin program's nonces are 24 characters.
inline constexpr std::size_t kMaxNonce = 64;

// The text that is signed, before the secret is appended.
std::string SignedText(const tv::http::Request& req);

// The first value of a query parameter after the usual decoding; empty when absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);

struct SignRefusal {
  int code;            // 510 or 10000
  std::string detail;  // appended to the code's text
};

using SignClock = std::function<std::chrono::system_clock::time_point()>;

// The checks in their order; the first that fails is the answer. The nonce
// of a request that passes them all is recorded in `seen`.
std::optional<SignRefusal> CheckSignature(const tv::http::Request& req, std::string_view app_secret,
                                          std::chrono::system_clock::time_point now, NonceWindow& seen);

// Passes a request on only when its appId, timestamp, Sign and unused nonce
// hold; otherwise answers with the error envelope and stops it. The clock is
// the system clock unless a test gives another.
tv::http::Handler ApiSignCheck(std::string app_secret, SignClock clock = {});

}  // namespace tvpn::internal::middleware
