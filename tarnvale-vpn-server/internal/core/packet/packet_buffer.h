#pragma once
// The capacity of the data path's packet buffers.
#include <cstddef>

namespace tvpn::internal::core {

inline constexpr size_t BufferSize = 2048;

}  // namespace tvpn::internal::core
