/*
 * Derives AES keys from a key text, draws random IVs and runs AES-128-CFB over spans of any
 * length. Streams keep one CfbCipher per direction, while the packet functions build a new one for
 * each packet and carry its IV in front. Nothing here authenticates the data: a wrong key text
 * yields different bytes, not an error.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>


namespace tadmin::common::zel::pkg::transport {

CipherKey DeriveKey(std::string_view keyText) {
  CipherKey key{};
  if (PKCS5_PBKDF2_HMAC_SHA1(keyText.data(), static_cast<int>(keyText.size()),
                             reinterpret_cast<const unsigned char*>(kSalt.data()),
                             static_cast<int>(kSalt.size()), kKeyIterations,
                             static_cast<int>(key.size()), key.data()) != 1) {
    std::abort();  // only fails when the library cannot allocate
  }
  return key;
}

util::errors::Result<CipherIv> RandomIv() {
  CipherIv iv{};
  // A failure must reach the caller, since going on with the zeroed array would repeat an IV under
  // the same key.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    return util::errors::Fail("crypto/rand: the secure random source failed");
  }
  return iv;
}

struct CfbCipher::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~State() { EVP_CIPHER_CTX_free(ctx); }
};

CfbCipher::CfbCipher(const CipherKey& key, const CipherIv& iv, Mode mode)
    : state_(std::make_unique<State>()) {
  state_->ctx = EVP_CIPHER_CTX_new();
  int enc = mode == Mode::kEncrypt ? 1 : 0;
  if (!state_->ctx || EVP_CipherInit_ex(state_->ctx, EVP_aes_128_cfb128(), nullptr, key.data(),
                                        iv.data(), enc) != 1) {
    std::abort();  // fixed cipher and sizes: only allocation can fail
  }
}

// Defined here because unique_ptr needs the complete State to destroy it. A moved-from cipher has
// no state and must not be used with Apply.
CfbCipher::~CfbCipher() = default;
CfbCipher::CfbCipher(CfbCipher&&) noexcept = default;
CfbCipher& CfbCipher::operator=(CfbCipher&&) noexcept = default;

void CfbCipher::Apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // EVP lengths are int: feed very large spans in pieces.
  constexpr std::size_t kPiece = 1 << 30;
  while (!in.empty()) {
    std::size_t n = std::min(in.size(), kPiece);
    int outl = 0;
    // CFB needs no padding or final call, so each call writes exactly n bytes. The context
    // remembers its position, so cutting the input into pieces does not change the result.
    EVP_CipherUpdate(state_->ctx, out.data(), &outl, in.data(), static_cast<int>(n));
    in = in.subspan(n);
    out = out.subspan(n);
  }
}

util::errors::Result<std::vector<std::uint8_t>> EncodePacket(
    std::span<const std::uint8_t> message, std::string_view keyText) {
  auto iv = RandomIv();
  if (!iv) return std::unexpected(iv.error());
  // A 5-byte message makes a 21-byte packet.
  std::vector<std::uint8_t> packet(kIvSize + message.size());
  std::copy(iv->begin(), iv->end(), packet.begin());
  CfbCipher cipher(DeriveKey(keyText), *iv, CfbCipher::Mode::kEncrypt);
  cipher.Apply(message, std::span(packet).subspan(kIvSize));
  return packet;
}

util::errors::Result<std::vector<std::uint8_t>> DecodePacket(
    std::span<const std::uint8_t> packet, std::string_view keyText) {
  // Exactly 16 bytes are accepted and decode to an empty message; the check also keeps the size
  // subtraction below from wrapping.
  if (packet.size() < kIvSize) {
    return util::errors::Fail(std::string(kErrCiphertextTooShort));
  }
  CipherIv iv;
  std::copy_n(packet.begin(), kIvSize, iv.begin());
  std::vector<std::uint8_t> message(packet.size() - kIvSize);
  CfbCipher cipher(DeriveKey(keyText), iv, CfbCipher::Mode::kDecrypt);
  cipher.Apply(packet.subspan(kIvSize), message);
  return message;
}

}  // namespace tadmin::common::zel::pkg::transport
