#pragma once
// MongoDB error codes used by the server and the storage layer, with their
// code names, so that replies carry the pair drivers expect.
#include "docstore/engine/engine.h"

#include <string>

namespace docstore::codes {

inline constexpr int32_t kInternalError = 1;
inline constexpr int32_t kBadValue = 2;
inline constexpr int32_t kFailedToParse = 9;
inline constexpr int32_t kUnauthorized = 13;
inline constexpr int32_t kTypeMismatch = 14;
inline constexpr int32_t kAuthenticationFailed = 18;
inline constexpr int32_t kIllegalOperation = 20;
inline constexpr int32_t kNamespaceNotFound = 26;
inline constexpr int32_t kIndexNotFound = 27;
inline constexpr int32_t kCursorNotFound = 43;
inline constexpr int32_t kNamespaceExists = 48;
inline constexpr int32_t kCommandNotFound = 59;
inline constexpr int32_t kCannotCreateIndex = 67;
inline constexpr int32_t kInvalidOptions = 72;
inline constexpr int32_t kInvalidNamespace = 73;
inline constexpr int32_t kIndexOptionsConflict = 85;
inline constexpr int32_t kIndexKeySpecsConflict = 86;
inline constexpr int32_t kOperationFailed = 96;
inline constexpr int32_t kCommandNotSupportedOnView = 166;
inline constexpr int32_t kInvalidIndexSpecificationOption = 197;
inline constexpr int32_t kMechanismUnavailable = 334;
inline constexpr int32_t kBSONObjectTooLarge = 10334;
inline constexpr int32_t kUpdatedDocumentTooLarge = 17419;
inline constexpr int32_t kDuplicateKey = 11000;
inline constexpr int32_t kOutOfDiskSpace = 14031;
// Internal, never answered: a short read found it had more to read
// (StoreReader::BoundReads) and runs again without the bound.
inline constexpr int32_t kReadPastBound = -1;

const char* CodeName(int32_t code);

inline Error MakeError(int32_t code, std::string message) {
  return Error{code, CodeName(code), std::move(message)};
}
inline std::unexpected<Error> Failure(int32_t code, std::string message) {
  return std::unexpected(MakeError(code, std::move(message)));
}

}  // namespace docstore::codes
