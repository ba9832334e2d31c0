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

namespace docstore {

// Bounds the recursion of compiling filters and expressions: outside input
// must not be able to exhaust the stack.
class NestingGuard {
 public:
  static constexpr int kMaxDepth = 100;
  NestingGuard() { ++Depth(); }
  ~NestingGuard() { --Depth(); }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool TooDeep() const { return Depth() > kMaxDepth; }

 private:
  static int& Depth() {
    thread_local int depth = 0;
    return depth;
  }
};

}  // namespace docstore
