#include "tarnvale-admin-api/common/zel/pkg/util/util/rand_id.h"

#include "lib/text/hex.h"

#include <vector>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace tadmin::common::zel::pkg::util::util {

errors::Result<std::string> RandIDWithLen(int n) {
  if (n <= 0) return std::string();
  std::vector<unsigned char> raw(static_cast<std::size_t>(n / 2 + 1));
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return errors::Fail(std::string(buf));
  }
  std::string out = tv::text::HexLower(raw);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tadmin::common::zel::pkg::util::util
