/*
 * Takes codes from the calling thread's OpenSSL error queue, oldest first, and turns them into
 * text; each ERR_get_error removes the entry it returns.
 */
#include "lib/tls/error_text.h"

#include <openssl/err.h>

namespace tv::tls {
namespace {

std::string CodeText(unsigned long e) {
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string FirstErrorText(std::string_view none) {
  const unsigned long e = ERR_get_error();
  // The code in e is a plain number, so clearing the queue does not affect it.
  ERR_clear_error();
  return e == 0 ? std::string(none) : CodeText(e);
}

std::string ErrorsText(std::string_view what) {
  std::string out(what);
  bool first = true;
  while (const unsigned long e = ERR_get_error()) {
    out += first ? ": " : "; ";
    out += CodeText(e);
    first = false;
  }
  return out;
}

}  // namespace tv::tls
