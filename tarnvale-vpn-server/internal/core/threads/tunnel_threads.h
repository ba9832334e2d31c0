#pragma once
// The I/O threads that carry tunnels: one io_context each, run by one
// thread, so everything of a tunnel placed on one runs without locks and a
// packet never waits for another thread.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace tvpn::internal::core {

// A tunnel's place on one of the threads; the thread counts it until the
// slot is let go.
class TunnelSlot {
 public:
  virtual ~TunnelSlot() = default;
  virtual const boost::asio::any_io_executor& Executor() const = 0;
};

// Starts `threads` of them (at least one); later calls change nothing. Without
// a call, the first TakeTunnelSlot starts one per core.
void StartTunnelThreads(unsigned threads);

// The thread with the fewest tunnels.
std::shared_ptr<TunnelSlot> TakeTunnelSlot();

}  // namespace tvpn::internal::core
