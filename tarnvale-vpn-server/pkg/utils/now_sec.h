#pragma once
// The coarse clock the packet paths read instead of the system clock.
#include <chrono>
#include <cstdint>

namespace boost::asio {
class io_context;
}

namespace tvpn::pkg::utils {

// The time stored by the last tick: at most about one second behind, one
// atomic load, no system call. Set at program start, never empty.
std::chrono::system_clock::time_point NowSec();
// The same time in whole seconds since 1970, as the records' Unix times.
int64_t NowUnix();

// Starts the one task that refreshes NowSec every second on io. Only the
// first call starts it; the task runs for as long as io does.
void StartNowSec(boost::asio::io_context& io);

}  // namespace tvpn::pkg::utils
