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
std::vector<Lane*> lanes;  // never freed: the threads run until the process ends

// A handler that throws ends only what it was doing.
void Run(Lane* lane) { tv::async::RunContained(lane->io); }

}  // namespace

void StartTunnelThreads(unsigned threads) {
  std::call_once(started, [threads] {
    const unsigned n = std::max(threads, 1u);
    for (unsigned i = 0; i < n; ++i) {
      auto* lane = new Lane;
      lanes.push_back(lane);
      std::thread(Run, lane).detach();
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

}  // namespace tvpn::internal::core
