/*
 * Gives the stream layers' enum a std::error_code form: make_error_code pairs the numeric value
 * with one shared category, whose message() turns it back into text.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/stream_error.h"

#include <string>

namespace tadmin::common::zel::pkg::transport {
namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "zel.stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamError>(value)) {
      case StreamError::kEof: return "EOF";
      case StreamError::kCiphertextTooShort: return "ciphertext too short";
      case StreamError::kUnexpectedEof: return "unexpected EOF";
      case StreamError::kSnappyCorrupt: return "snappy: corrupt input";
      case StreamError::kSnappyUnsupported: return "snappy: unsupported input";
      case StreamError::kRandomUnavailable: return "crypto/rand: random source failed";
    }
    // Reached by a number outside the enum, such as 0, which std::error_code treats as no error.
    return "unknown stream error";
  }
};

}  // namespace

const std::error_category& StreamErrorCategory() {
  // error_category compares by address, so there must be one instance; a second would make equal
  // codes differ.
  static const Category category;
  return category;
}

std::error_code make_error_code(StreamError e) {
  return {static_cast<int>(e), StreamErrorCategory()};
}

}  // namespace tadmin::common::zel::pkg::transport
