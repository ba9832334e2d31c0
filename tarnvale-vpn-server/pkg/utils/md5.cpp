/*
 * Hashes the raw text followed by the salt; swapping them would change the digest.
 */
#include "tarnvale-vpn-server/pkg/utils/md5.h"

#include "lib/digest/digest.h"

namespace tvpn::pkg::utils {

std::string Md5Encrypt(std::string_view raw, std::string_view salt) {
  std::string input(raw);
  input += salt;
  return tv::digest::Md5Hex(input);
}

}  // namespace tvpn::pkg::utils
