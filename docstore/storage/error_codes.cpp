/*
 * Maps a numeric error code to the name that travels with it in a reply. MakeError in the header
 * calls it for each Error it builds, so callers pass the number alone.
 */
#include "docstore/storage/error_codes.h"

namespace docstore::codes {

// The result points to a string literal and must not be freed. A code added to the header needs a
// case here too, or its errors carry an empty name.
const char* CodeName(int32_t code) {
  switch (code) {
    case kInternalError: return "InternalError";
    case kBadValue: return "BadValue";
    case kFailedToParse: return "FailedToParse";
    case kUnauthorized: return "Unauthorized";
    case kTypeMismatch: return "TypeMismatch";
    case kAuthenticationFailed: return "AuthenticationFailed";
    case kIllegalOperation: return "IllegalOperation";
    case kNamespaceNotFound: return "NamespaceNotFound";
    case kIndexNotFound: return "IndexNotFound";
    case kCursorNotFound: return "CursorNotFound";
    case kNamespaceExists: return "NamespaceExists";
    case kCommandNotFound: return "CommandNotFound";
    case kCannotCreateIndex: return "CannotCreateIndex";
    case kInvalidOptions: return "InvalidOptions";
    case kInvalidNamespace: return "InvalidNamespace";
    case kIndexOptionsConflict: return "IndexOptionsConflict";
    case kIndexKeySpecsConflict: return "IndexKeySpecsConflict";
    case kOperationFailed: return "OperationFailed";
    case kCommandNotSupportedOnView: return "CommandNotSupportedOnView";
    case kInvalidIndexSpecificationOption: return "InvalidIndexSpecificationOption";
    case kMechanismUnavailable: return "MechanismUnavailable";
    case kBSONObjectTooLarge: return "BSONObjectTooLarge";
    case kUpdatedDocumentTooLarge: return "Location17419";
    case kDuplicateKey: return "DuplicateKey";
    case kOutOfDiskSpace: return "OutOfDiskSpace";
    // kReadPastBound lands here as well: -1 gives an empty name, not a null pointer.
    default: return "";
  }
}

}  // namespace docstore::codes
