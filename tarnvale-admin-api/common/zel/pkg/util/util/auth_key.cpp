#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"

#include <openssl/evp.h>

namespace tadmin::common::zel::pkg::util::util {

std::string GetAuthKey(std::string_view token, std::int64_t timestamp) {
  std::string input(token);
  input += std::to_string(timestamp);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace tadmin::common::zel::pkg::util::util
