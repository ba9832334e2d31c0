#pragma once
// The open-file limit of a server process: every connection holds a
// descriptor, and the soft limit a service manager gives by default (1024)
// is soon used up by idle clients.
#include <cstddef>

namespace tv::osutil {

// Raises the soft limit on open files to the hard one. Returns the soft
// limit in force afterwards (0 when it cannot be read).
std::size_t RaiseOpenFileLimit();

// How many connections a listener may hold under a limit of `open_files`
// descriptors when `reserve` of them stay for everything else (the store,
// files, outgoing calls): at most `wanted`, at least `floor`; an unknown
// limit (0) leaves `wanted`.
std::size_t ConnectionsWithin(std::size_t open_files, std::size_t reserve, std::size_t wanted,
                              std::size_t floor = 64);

}  // namespace tv::osutil
