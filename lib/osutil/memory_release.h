#pragma once
// Gives the allocator's free memory back to the system after a burst (many
// connections or tunnels that came and went): glibc keeps freed memory in
// its arenas, one per thread that allocated, and returns little of it on
// its own.
#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace tv::osutil {

// Free bytes the allocator keeps beyond the last release after which the
// next check releases them.
inline constexpr std::size_t kReleaseAfterFree = 16 << 20;

// Hands the allocator's free pages back now (malloc_trim); true when some were.
bool ReleaseFreeMemory();

// Starts the task that checks every few seconds how much memory the
// allocator holds free and releases it once that grew by kReleaseAfterFree
// (on the blocking pool: a release of a large heap takes a while). Only the
// first call starts it.
void StartMemoryRelease(boost::asio::io_context& io);

}  // namespace tv::osutil
