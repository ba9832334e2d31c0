#pragma once
// A strict reader of BSON from outside: every length, terminator and
// element is checked against the bytes it sits in, at every level, before
// any other part of the server iterates the document. libbson's own
// validation skips a nested document whose terminator is wrong, so it is
// not enough on its own.
#include "docstore/engine/engine.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace docstore {

// Nesting deeper than this is refused (MongoDB's default maxBSONDepth).
inline constexpr int kMaxBsonDepth = 200;

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates,
// nothing above U+10FFFF. The drivers refuse to decode anything else.
bool IsUtf8(std::string_view text);

// Fails with InvalidBSON (22) for malformed bytes, field names or strings
// that are not UTF-8, Overflow (15) for nesting deeper than max_depth. size
// is the room available; the document's own length must fit in it (it may
// be smaller). With bad_string set, the first string value that is not
// UTF-8 is reported there instead and the check goes on, so that a caller
// can first tell a bad name apart.
Result<void> CheckBson(const uint8_t* data, size_t size, int max_depth = kMaxBsonDepth,
                       std::optional<Error>* bad_string = nullptr);

}  // namespace docstore
