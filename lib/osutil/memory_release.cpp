#include "lib/osutil/memory_release.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/contain.h"
#include "lib/async/pools.h"

namespace tv::osutil {
namespace {

std::atomic<bool> g_started{false};

// Free bytes held in all arenas, taken or not by earlier releases (glibc
// counts pages it gave back as free still).
std::size_t FreeHeld() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.fordblks + m.fsmblks;
}

boost::asio::awaitable<void> Watch() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::size_t base = FreeHeld();
  for (;;) {
    timer.expires_after(std::chrono::seconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    const std::size_t free = FreeHeld();
    // Memory taken again lowers the mark; only new free memory counts.
    if (free < base) base = free;
    if (free - base < kReleaseAfterFree) continue;
    auto job = [] {
      (void)ReleaseFreeMemory();
      return FreeHeld();
    };
    base = co_await tv::async::CommandPool().RunBlocking(job);
  }
}

}  // namespace

void BoundArenas(int arenas) { (void)::mallopt(M_ARENA_MAX, arenas); }

bool ReleaseFreeMemory() { return ::malloc_trim(0) != 0; }

void StartMemoryRelease(boost::asio::io_context& io) {
  if (g_started.exchange(true)) return;
  boost::asio::co_spawn(io, Watch(), tv::async::LogFailure("memory release"));
}

}  // namespace tv::osutil
