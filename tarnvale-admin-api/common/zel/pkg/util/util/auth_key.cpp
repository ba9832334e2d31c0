/*
 * Hashes token and timestamp joined without a separator: "abc" with 123 digests the text "abc123".
 */
#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"

#include "lib/digest/digest.h"

namespace tadmin::common::zel::pkg::util::util {

std::string GetAuthKey(std::string_view token, std::int64_t timestamp) {
  std::string input(token);
  input += std::to_string(timestamp);
  return tv::digest::Md5Hex(input);
}

}  // namespace tadmin::common::zel::pkg::util::util
