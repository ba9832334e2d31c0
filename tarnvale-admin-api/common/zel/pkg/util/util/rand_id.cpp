/*
 * Draws random bytes, hex-encodes them and cuts the text to the wanted length; an OpenSSL failure
 * is returned as an error.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/util/rand_id.h"

#include "lib/text/hex.h"
#include "lib/tls/error_text.h"

#include <vector>

#include <openssl/rand.h>

namespace tadmin::common::zel::pkg::util::util {

errors::Result<std::string> RandIDWithLen(int n) {
  if (n <= 0) return std::string();
  // One byte gives two digits: n = 15 draws 8 bytes for 16 digits, so the resize below only
  // shortens.
  std::vector<unsigned char> raw(static_cast<std::size_t>(n / 2 + 1));
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return errors::Fail(tv::tls::FirstErrorText("unknown error"));
  }
  std::string out = tv::text::HexLower(raw);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tadmin::common::zel::pkg::util::util
