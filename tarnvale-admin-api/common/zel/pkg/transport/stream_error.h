#pragma once
// Errors of the tunnel's stream layers.
#include <system_error>

namespace tadmin::common::zel::pkg::transport {

enum class StreamError {
  kEof = 1,                 // "EOF": the orderly end of the peer's data
  kCiphertextTooShort,      // "ciphertext too short"
  kUnexpectedEof,           // "unexpected EOF": the data stopped inside a unit
  kSnappyCorrupt,           // "snappy: corrupt input" (bad chunk or checksum)
  kSnappyUnsupported,       // "snappy: unsupported input" (reserved chunk type)
  kRandomUnavailable,       // the secure random source failed
};

const std::error_category& StreamErrorCategory();
std::error_code make_error_code(StreamError e);

inline std::error_code EndOfData() { return make_error_code(StreamError::kEof); }
inline bool IsEndOfData(const std::error_code& ec) { return ec == EndOfData(); }

}  // namespace tadmin::common::zel::pkg::transport

template <>
struct std::is_error_code_enum<tadmin::common::zel::pkg::transport::StreamError> : std::true_type {};
