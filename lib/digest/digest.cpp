/*
 * Turns byte strings into Base64 text and message digests through OpenSSL's one-shot EVP calls.
 * The named digest functions pick an algorithm and pass it to Digest, and the hex variants convert
 * the raw bytes it returns to text. No state is kept between calls.
 */
#include "lib/digest/digest.h"

#include <openssl/evp.h>

namespace tv::digest {
namespace {

// Returns an empty string when OpenSSL reports failure, so a failed digest shows as length 0 and
// its hex form is empty too.
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a NUL: 2
  // bytes need 4 * 1 + 1 = 5, and the resize to n = 4 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts padding as zero bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // For "Zg==" the decoder reports n = 3 and pad is 2, which leaves the single byte "f".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string Md5(std::string_view bytes) { return Digest(EVP_md5(), bytes); }
std::string Sha1(std::string_view bytes) { return Digest(EVP_sha1(), bytes); }
std::string Sha256(std::string_view bytes) { return Digest(EVP_sha256(), bytes); }

std::string Md5Hex(std::string_view bytes) { return HexLower(Md5(bytes)); }
std::string Sha1Hex(std::string_view bytes) { return HexLower(Sha1(bytes)); }

std::string Md5Encrypt(std::string_view raw, std::string_view salt) {
  std::string input(raw);
  input += salt;
  return Md5Hex(input);
}

}  // namespace tv::digest
