#pragma once
// A stream whose reads are decrypted and writes encrypted with the tunnel's
// cipher. Each direction has its own IV: the writer sends its IV before
// its first bytes, the reader takes the peer's IV from the first 16 bytes.
// Errors are sticky per direction; the two directions may run at once.
#include <memory>
#include <string_view>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::transport {

using util::stream::AsyncStream;

// Over a stream the caller keeps owning: Close does nothing (the owner
// closes the connection).
util::errors::Result<std::unique_ptr<AsyncStream>> NewCryptoReadWriter(AsyncStream& stream,
                                                                       std::string_view keyText);

// Takes the stream over; Close closes it.
util::errors::Result<std::unique_ptr<AsyncStream>> NewCryptoStream(
    std::shared_ptr<AsyncStream> stream, std::string_view keyText);

}  // namespace tadmin::common::zel::pkg::transport
