#pragma once
// Account password hashes and the internal admin API signature use the
// salted digest both programs share.
#include "lib/digest/digest.h"

namespace tvpn::pkg::utils {
using tv::digest::Md5Encrypt;
}  // namespace tvpn::pkg::utils
