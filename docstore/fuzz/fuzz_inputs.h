#pragma once
// What the fuzz targets do with one input, shared with the test that
// replays the inputs they found. Each aborts when the code under test
// breaks one of its own promises; memory faults are the sanitizers' part.
#include <cstddef>
#include <cstdint>

namespace docstore::fuzz {

// One wire message, header included, through the framing and command readers.
void FeedWireMessage(const uint8_t* data, size_t size);
// One BSON document through the strict reader and then through every engine
// part that reads documents from clients (filters, sorts, projections,
// updates, pipelines, index keys).
void FeedBson(const uint8_t* data, size_t size);

}  // namespace docstore::fuzz
