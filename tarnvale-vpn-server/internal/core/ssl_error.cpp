/*
 * Takes the calling thread's oldest OpenSSL error before clearing its queue, so leftovers cannot
 * surface in a later report.
 */
#include "tarnvale-vpn-server/internal/core/ssl_error.h"

#include <openssl/err.h>

namespace tvpn::internal::core {

std::string SslErrorText(const char* none) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return none;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace tvpn::internal::core
