/*
 * Writes a fixed table of response headers into the given set, overwriting values of the same
 * names. Because of that, a handler that needs a different Cache-Control or Connection value has
 * to set it after this call.
 */
#include "tarnvale-vpn-server/pkg/utils/secure_header.h"

#include <string_view>
#include <utility>

namespace tvpn::pkg::utils {

void SetSecureHeader(tv::http::Headers& headers) {
  // Built at compile time and shared by all calls; the views point at string literals, which live
  // as long as the program. The Strict-Transport-Security age of 31536000 seconds is 365 days.
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"Server", "BrevanoOpenSource"},
      {"X-Aggregate-Auth", "1"},
      {"Cache-Control", "no-store,no-cache"},
      {"Pragma", "no-cache"},
      {"Connection", "keep-alive"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Download-Options", "noopen"},
      {"Content-Security-Policy",
       "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; frame-ancestors 'self'; "
       "base-uri 'self'; block-all-mixed-content"},
      {"X-Permitted-Cross-Domain-Policies", "none"},
      {"Referrer-Policy", "same-origin"},
      {"Cross-Origin-Embedder-Policy", "require-corp"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"X-Xss-Protection", "1;mode=block"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
  };
  for (const auto& [name, value] : kHeaders) headers.Set(name, value);
}

}  // namespace tvpn::pkg::utils
