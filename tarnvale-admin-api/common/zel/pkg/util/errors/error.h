#pragma once
// The relay client's error value: a text as the peer and the logs show it.
// End of stream keeps its identity so that callers can tell a clean close.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tadmin::common::zel::pkg::util::errors {

struct Error {
  enum class Kind { kOther, kEof, kUnexpectedEof, kCanceled, kDeadline };
  Kind kind = Kind::kOther;
  std::string message;

  Error() = default;
  explicit Error(std::string text, Kind k = Kind::kOther) : kind(k), message(std::move(text)) {}

  const std::string& What() const { return message; }
  bool IsEof() const { return kind == Kind::kEof; }
};

inline Error Eof() { return Error("EOF", Error::Kind::kEof); }
inline Error UnexpectedEof() { return Error("unexpected EOF", Error::Kind::kUnexpectedEof); }
inline Error Canceled() { return Error("context canceled", Error::Kind::kCanceled); }
inline Error DeadlineExceeded() { return Error("context deadline exceeded", Error::Kind::kDeadline); }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tadmin::common::zel::pkg::util::errors
