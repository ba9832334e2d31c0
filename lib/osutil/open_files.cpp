/*
 * Raises the soft descriptor limit and works out how many connections fit under such a limit.
 */
#include "lib/osutil/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace tv::osutil {

std::size_t RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // r changes only when the call succeeds, so a refused raise reports the old limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(r.rlim_cur);
}

std::size_t ConnectionsWithin(std::size_t open_files, std::size_t reserve, std::size_t wanted, std::size_t floor) {
  if (open_files == 0) return wanted;
  const std::size_t room = open_files > reserve ? open_files - reserve : 0;
  // The floor wins over the reserve: 100 files with 80 reserved leave 20, lifted to a floor of 64.
  const std::size_t cap = std::max(room, floor);
  // 0 means no limit: the room is the limit then.
  return wanted == 0 ? cap : std::min(wanted, cap);
}

}  // namespace tv::osutil
