/*
 * Compares equal-length texts with CRYPTO_memcmp, which takes a single size for both buffers, so
 * differing lengths must return first.
 */
#include "tarnvale-admin-api/common/zel/pkg/util/util/constant_time.h"

#include <openssl/crypto.h>

namespace tadmin::common::zel::pkg::util::util {

bool ConstantTimeEqString(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tadmin::common::zel::pkg::util::util
