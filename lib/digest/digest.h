#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/text/hex.h"

namespace tv::digest {

// The digests' text form is the shared hexadecimal one.
using tv::text::HexLower;
using tv::text::HexUpper;

// Standard Base64 with padding; decoding refuses text whose length is not a
// multiple of 4 or that holds other characters.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

// Raw digests (16, 20 and 32 bytes).
std::string Md5(std::string_view bytes);
std::string Sha1(std::string_view bytes);
std::string Sha256(std::string_view bytes);

std::string Md5Hex(std::string_view bytes);

// Lowercase hex MD5 of raw immediately followed by salt: the salted password
// hashes of both programs and the internal admin API signature.
std::string Md5Encrypt(std::string_view raw, std::string_view salt);
std::string Sha1Hex(std::string_view bytes);

}  // namespace tv::digest
