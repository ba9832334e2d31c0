#pragma once
// The codec below the std::expected surface of lzs.h. It exists because
// clang 14 cannot compile libstdc++ 12's std::expected, and the fuzz target
// must be built with clang; everything else includes lzs.h.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tv::lzs {

enum class Error {
  EmptyInput,           // source buffer has no bytes
  EmptyDestination,     // destination buffer has no room at all
  DestinationTooSmall,  // the result does not fit the destination
  Truncated,            // the stream ends before its end marker
  Malformed,            // a bad offset or a reference before the start
  EmptyResult,          // the stream holds nothing but the end marker
};

std::string_view Message(Error e);

namespace codec {

// A successful call always writes at least one byte, so size 0 means error.
struct Result {
  std::size_t size = 0;
  Error error = Error::Malformed;
};

Result Compress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);
Result Uncompress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);

}  // namespace codec
}  // namespace tv::lzs
