#pragma once
// The tunnel's stream cipher: AES-128 in CFB mode (128-bit feedback) under
// a key derived from a key text with PBKDF2-HMAC-SHA1 (64 iterations).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::pkg::transport {

inline constexpr std::size_t kKeySize = 16;
inline constexpr std::size_t kIvSize = 16;
inline constexpr int kKeyIterations = 64;
// The key-derivation salt; both ends of every encrypted stream use it.
inline constexpr std::string_view kSalt = "xqj";
inline constexpr std::string_view kErrCiphertextTooShort = "ciphertext too short";

using CipherKey = std::array<std::uint8_t, kKeySize>;
using CipherIv = std::array<std::uint8_t, kIvSize>;

CipherKey DeriveKey(std::string_view keyText);

// 16 bytes from the secure random source.
util::errors::Result<CipherIv> RandomIv();

// One direction of the cipher; the key stream continues across calls.
class CfbCipher {
 public:
  enum class Mode { kEncrypt, kDecrypt };
  CfbCipher(const CipherKey& key, const CipherIv& iv, Mode mode);
  ~CfbCipher();
  CfbCipher(CfbCipher&&) noexcept;
  CfbCipher& operator=(CfbCipher&&) noexcept;

  // `out` must be as long as `in`; they may be the same bytes.
  void Apply(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Packet form (hole-punch probes): 16 fresh IV bytes, then the message
// encrypted under the key derived from keyText.
util::errors::Result<std::vector<std::uint8_t>> EncodePacket(
    std::span<const std::uint8_t> message, std::string_view keyText);
// Fails with "ciphertext too short" under 16 bytes.
util::errors::Result<std::vector<std::uint8_t>> DecodePacket(
    std::span<const std::uint8_t> packet, std::string_view keyText);

}  // namespace tadmin::common::zel::pkg::transport
