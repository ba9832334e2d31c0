/*
 * Checks that the cached time is filled before StartNowSec is called and then moves forward while
 * an io_context runs on a second thread.
 */
#include "tarnvale-vpn-server/pkg/utils/now_sec.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

namespace tvpn::pkg::utils {
namespace {

TEST(NowSec, SetBeforeStartAndAdvancedByTheTicker) {
  using namespace std::chrono;
  auto initial = NowSec();
  EXPECT_LT(abs(duration_cast<seconds>(system_clock::now() - initial).count()), 5) << "filled at start";

  boost::asio::io_context io;
  StartNowSec(io);
  std::thread runner([&] { io.run(); });
  auto started = NowSec();
  // Wait for a tick; a ticker that never runs leaves the value frozen.
  auto give_up = steady_clock::now() + seconds(10);
  while (NowSec() == started && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(50));
  auto ticked = NowSec();
  // Makes `io.run()` return even with a timer pending; without it the join could wait forever.
  io.stop();
  runner.join();
  EXPECT_GT(ticked, started);
  EXPECT_LE(ticked, system_clock::now());
  EXPECT_GT(ticked, system_clock::now() - seconds(2));
}

}  // namespace
}  // namespace tvpn::pkg::utils
