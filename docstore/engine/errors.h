#pragma once
// Error values with MongoDB's codes and code names.
#include "docstore/engine/engine.h"

namespace docstore {

inline std::unexpected<Error> Fail(int32_t code, std::string name, std::string message) {
  return std::unexpected(Error{code, std::move(name), std::move(message)});
}
inline std::unexpected<Error> BadValue(std::string message) {
  return Fail(2, "BadValue", std::move(message));
}
inline std::unexpected<Error> FailedToParse(std::string message) {
  return Fail(9, "FailedToParse", std::move(message));
}
inline std::unexpected<Error> TypeMismatch(std::string message) {
  return Fail(14, "TypeMismatch", std::move(message));
}

}  // namespace docstore
