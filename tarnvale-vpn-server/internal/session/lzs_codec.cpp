/*
 * Adapts the LZS library to the CmpEncoding interface: both directions pass their spans straight
 * through, and Wrap turns a library error into its message text.
 */
#include "lib/lzs/lzs.h"

#include "tarnvale-vpn-server/internal/session/cmp_encoding.h"

namespace tvpn::internal::session {
namespace {

std::expected<std::size_t, std::string> Wrap(std::expected<std::size_t, tv::lzs::Error> r) {
  if (!r) return std::unexpected(std::string(tv::lzs::Message(r.error())));
  return *r;
}

}  // namespace

std::expected<std::size_t, std::string> LzsCodec::Compress(std::span<const uint8_t> src,
                                                           std::span<uint8_t> dst) const {
  return Wrap(tv::lzs::Compress(src, dst));
}

std::expected<std::size_t, std::string> LzsCodec::Uncompress(std::span<const uint8_t> src,
                                                             std::span<uint8_t> dst) const {
  return Wrap(tv::lzs::Uncompress(src, dst));
}

// The codec is built on the first call and shared by all callers; C++ runs that initialisation
// once even when threads race.
const CmpEncoding& Lzs() {
  static const LzsCodec codec;
  return codec;
}

}  // namespace tvpn::internal::session
