#include "tarnvale-vpn-server/internal/core/threads/tunnel_threads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/async/contain.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;

struct Lane {
  // One thread: the context may skip its locking.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<int> tunnels{0};
  asio::any_io_executor ex{io.get_executor()};
  std::thread thread;
};

class Slot final : public TunnelSlot {
 public:
  explicit Slot(Lane& lane) : lane_(lane) { lane_.tunnels.fetch_add(1); }
  ~Slot() override { lane_.tunnels.fetch_sub(1); }
  const asio::any_io_executor& Executor() const override { return lane_.ex; }

 private:
  Lane& lane_;
};

std::once_flag started;
std::vector<Lane*> lanes;  // freed only by StopTunnelThreads; otherwise they run until the process ends
std::atomic<bool> stopped{false};

// A handler that throws ends only what it was doing.
void Run(Lane* lane) { tv::async::RunContained(lane->io); }

}  // namespace

void StartTunnelThreads(unsigned threads) {
  std::call_once(started, [threads] {
    const unsigned n = std::max(threads, 1u);
    for (unsigned i = 0; i < n; ++i) {
      auto* lane = new Lane;
      lanes.push_back(lane);
      lane->thread = std::thread(Run, lane);
    }
  });
}

std::shared_ptr<TunnelSlot> TakeTunnelSlot() {
  StartTunnelThreads(std::max(std::thread::hardware_concurrency(), 1u));
  Lane* best = lanes.front();
  for (Lane* l : lanes)
    if (l->tunnels.load(std::memory_order_relaxed) < best->tunnels.load(std::memory_order_relaxed)) best = l;
  return std::make_shared<Slot>(*best);
}

void StopTunnelThreads(std::chrono::milliseconds limit) {
  if (lanes.empty() || stopped.exchange(true)) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  auto wait_for = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  wait_for([] {
    int n = 0;
    for (Lane* l : lanes) n += l->tunnels.load();
    return n == 0;
  });
  // A lane whose last handler has run stops by itself; the rest are stopped.
  for (Lane* l : lanes) l->work.reset();
  wait_for([] { return std::all_of(lanes.begin(), lanes.end(), [](Lane* l) { return l->io.stopped(); }); });
  for (Lane* l : lanes) l->io.stop();
  for (Lane* l : lanes) l->thread.join();
  // The handlers still queued go with their context.
  for (Lane* l : lanes) delete l;
  lanes.clear();
}

}  // namespace tvpn::internal::core
