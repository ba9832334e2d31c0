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

// Bounds the allocator's arenas before the program starts its threads.
// Each thread that allocates would otherwise get an arena of its own (up to
// eight per core), and memory freed in one is of no use to the others: after
// a burst the program keeps what every arena once held.
inline constexpr int kArenas = 2;
void BoundArenas(int arenas = kArenas);

// Hands the allocator's free pages back now (malloc_trim); true when some were.
bool ReleaseFreeMemory();

// Starts the task that checks every few seconds how much memory the
// allocator holds free and releases it once that grew by kReleaseAfterFree
// (on the blocking pool: a release of a large heap takes a while). Only the
// first call starts it.
void StartMemoryRelease(boost::asio::io_context& io);

}  // namespace tv::osutil
