#pragma once
// A strict reader of BSON from outside: every length, terminator and
// element is checked against the bytes it sits in, at every level, before
// any other part of the server iterates the document. libbson's own
// validation skips a nested document whose terminator is wrong, so it is
// not enough on its own.
#include "docstore/engine/engine.h"

#include <cstddef>
#include <cstdint>

namespace docstore {

// Nesting deeper than this is refused (MongoDB's default maxBSONDepth).
inline constexpr int kMaxBsonDepth = 200;

// Fails with InvalidBSON (22) for malformed bytes, Overflow (15) for nesting
// deeper than max_depth. size is the room available; the document's own
// length must fit in it (it may be smaller).
Result<void> CheckBson(const uint8_t* data, size_t size, int max_depth = kMaxBsonDepth);

}  // namespace docstore
