#pragma once
// The layers one side of a spliced connection carries, as the client on
// that side sets them up: the stream cipher, then compression.
#include <memory>
#include <string>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tests::relay_double {

tadmin::common::zel::pkg::util::errors::Result<std::shared_ptr<tadmin::common::zel::pkg::util::stream::AsyncStream>>
Layered(std::shared_ptr<tadmin::common::zel::pkg::util::stream::AsyncStream> s, bool encrypt, bool compress,
        const std::string& key);

}  // namespace tests::relay_double
