// The relay tunnel control against a tunnel and a record source of the
// test's own: restart, hot reload or nothing, the state a failed start
// leaves, serialised reloads and the generation guard.
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tarnvale-admin-api/utils/relay_control.h"

namespace tadmin::utils {
namespace {

namespace asio = boost::asio;
namespace zel = model::zel;
using Result = std::expected<void, std::string>;

// A gate a task waits at until the test opens it.
struct Gate {
  // The expiry is the far end of the clock, so a wait at the gate ends only when the timer is
  // cancelled.
  explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> Wait() {
    // A cancel completes the wait with an error code; as_tuple hands that back as a value, where
    // plain use_awaitable would throw it into the waiting task. A gate that is already open must
    // skip the wait, because a cancel reaches only waits that are pending at that moment.
    if (!open) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void Open() {
    open = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool open = false;
};

// Records every call; each start lasts until the test ends it.
class FakeTunnel : public RelayTunnel {
 public:
  explicit FakeTunnel(asio::io_context& io) : io_(io) {}
  // The text holds just the address, port, token and each proxy's name and local port, so
  // Record(7000, 80) gives "relay.example:7000/tk web=80". A change in another field, such as
  // RemotePort, would leave the text the same.
  std::expected<std::string, std::string> Render(zel::ClientConfig& r) override {
    if (r.ServerAddr == "unrenderable") return std::unexpected(std::string("cannot render"));
    std::string text = fmt::format("{}:{}/{}", r.ServerAddr, r.ServerPort, r.Token);
    for (const auto& p : r.Proxies) text += fmt::format(" {}={}", p.Name, p.LocalPort);
    return text;
  }
  // The body first runs when the awaitable is awaited, so a start shows up in `calls` and `starts`
  // only once the loop has turned. The tests therefore poll after Boot before they look at either.
  asio::awaitable<Result> Start(std::string text) override {
    calls.push_back("start " + text);
    auto& s = starts.emplace_back(std::make_unique<Running>(io_));
    // A later start can make the vector reallocate, which leaves the reference `s` dangling. The
    // object behind the unique_ptr stays where it is, so the plain pointer remains good across the
    // wait.
    Running* mine = s.get();
    co_await mine->gate.Wait();
    co_return mine->result;
  }
  Result Reload(std::string text) override {
    calls.push_back("reload " + text);
    return reload_result;
  }
  void Stop() override { calls.push_back("stop"); }

  // Ends the n-th start (from 0) with `r`.
  void End(std::size_t n, Result r) {
    // The result goes in before the gate opens, since the resumed start reads it. The at() throws
    // if the n-th start has not run yet.
    starts.at(n)->result = std::move(r);
    starts.at(n)->gate.Open();
  }

  struct Running {
    explicit Running(asio::io_context& io) : gate(io) {}
    Gate gate;
    Result result;
  };
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<Running>> starts;
  Result reload_result;

 private:
  asio::io_context& io_;
};

// The server port decides between a restart and a hot reload, while the local port changes just
// the rendered text. The tests vary these two and keep the rest fixed.
zel::ClientConfig Record(int server_port, int local_port) {
  return {.ServerAddr = "relay.example", .ServerPort = server_port, .ProductCode = "p1", .Token = "tk",
          .Proxies = {{.Name = "web", .Type = "tcp", .LocalIp = "127.0.0.1", .LocalPort = local_port,
                       .RemotePort = 6000}}};
}

class RelayControlTest : public ::testing::Test {
 protected:
  // The control reads the next of `records`; with `gated`, each fetch waits
  // for its own gate.
  std::shared_ptr<RelayControl> Control(bool gated = false) {
    // The count goes up before the wait, so a test can see that a fetch has begun while it is
    // still held. `records` must not be empty when a fetch reads it.
    control = std::make_shared<RelayControl>(io.get_executor(), tunnel, [this, gated]() -> asio::awaitable<std::expected<zel::ClientConfig, std::string>> {
      ++fetches;
      if (gated) co_await fetch_gates.at(fetches - 1)->Wait();
      auto r = records.front();
      // The last record is never removed, so one entry answers any number of later reloads with
      // the same content.
      if (records.size() > 1) records.pop_front();
      co_return r;
    });
    return control;
  }
  // Turns the loop until the reload has answered, then polls to run whatever it left ready, such
  // as the first steps of a new start. It would block for good if the reload waited at a gate no
  // one opens, so the gated test spawns its reloads itself.
  Result Reload(RelayControl& c) {
    std::optional<Result> out;
    asio::co_spawn(io, c.Reload(), [&](std::exception_ptr e, Result r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    while (!out) io.run_one();
    io.poll();
    return *out;
  }
  RelayState State() const { return control->State(); }

  // Declared first and so destroyed last, because the tunnel, the gates and the control are all
  // built on it. Without the work guard below, the context would stop once it ran dry, and later
  // run_one and poll calls would do nothing.
  asio::io_context io;
  // The loop never runs out of work between the steps of a test.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>(io);
  std::deque<std::expected<zel::ClientConfig, std::string>> records;
  std::vector<std::unique_ptr<Gate>> fetch_gates;
  int fetches = 0;
  std::shared_ptr<RelayControl> control;  // the last one made
};

TEST_F(RelayControlTest, HotReloadOnAChangedMappingAndNothingWhenNothingChanged) {
  auto c = Control();
  // Start 0 is never ended in this test, so the failure callback must not fire and the tunnel
  // counts as running throughout.
  c->Boot(Record(7000, 80), [] { FAIL() << "the start did not fail"; });
  io.poll();
  EXPECT_EQ(tunnel->calls, (std::vector<std::string>{"start relay.example:7000/tk web=80"}));

  // Address and port match the booted record and just the local port differs, 80 to 81, so the
  // running tunnel is reloaded in place.
  records = {Record(7000, 81)};
  EXPECT_TRUE(Reload(*c));
  EXPECT_EQ(tunnel->calls.back(), "reload relay.example:7000/tk web=81") << "same server: only the proxy list";
  EXPECT_EQ(State(), (RelayState{"relay.example", 7000, "relay.example:7000/tk web=81"}));

  // The fetch yields the same record again, so the rendered text equals the one in the state and
  // the call count stays at 2.
  EXPECT_TRUE(Reload(*c));
  EXPECT_EQ(tunnel->calls.size(), 2u) << "the same text touches nothing";

  // A refused hot reload is the answer and leaves the state as it was.
  records = {Record(7000, 82)};
  tunnel->reload_result = std::unexpected(std::string("bad proxy"));
  EXPECT_EQ(Reload(*c), Result(std::unexpected(std::string("bad proxy"))));
  EXPECT_EQ(State().ZelConfigContent, "relay.example:7000/tk web=81");

  // A failed fetch or render is the answer; tunnel and state stay.
  auto calls = tunnel->calls;
  records = {std::unexpected(std::string("service down"))};
  EXPECT_EQ(Reload(*c), Result(std::unexpected(std::string("service down"))));
  zel::ClientConfig unrenderable = Record(7000, 80);
  unrenderable.ServerAddr = "unrenderable";
  records = {unrenderable};
  EXPECT_EQ(Reload(*c), Result(std::unexpected(std::string("cannot render"))));
  EXPECT_EQ(tunnel->calls, calls);
  EXPECT_EQ(State().ZelConfigContent, "relay.example:7000/tk web=81");
}

TEST_F(RelayControlTest, RestartReturnsBeforeTheLoginAndAFailedOneLeavesTheStateEmpty) {
  auto c = Control();
  c->Boot(Record(7000, 80), [] { FAIL() << "a restart's failure must not end the process"; });
  io.poll();
  // The server port moves from 7000 to 7001, which a hot reload does not cover: the old service is
  // stopped before the new one starts.
  records = {Record(7001, 80)};
  EXPECT_TRUE(Reload(*c)) << "answered while the new service is still logging in";
  EXPECT_EQ(tunnel->calls, (std::vector<std::string>{"start relay.example:7000/tk web=80", "stop",
                                                     "start relay.example:7001/tk web=80"}));
  EXPECT_EQ(State(), (RelayState{"relay.example", 7001, "relay.example:7001/tk web=80"}));

  tunnel->End(0, {});  // the old service, stopped
  // End() just opens the gates; both starts resume in the poll below, inside the capture. The
  // exact output thus also shows that the old service's clean end prints nothing.
  testing::internal::CaptureStdout();
  tunnel->End(1, std::unexpected(std::string("login to the server failed: refused")));
  io.poll();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "login to the server failed: refused\n");
  EXPECT_EQ(State(), RelayState{});

  // The next change takes the restart path again.
  EXPECT_TRUE(Reload(*c));
  // The fetched record is the one that just failed, yet it is not taken as unchanged: the failure
  // emptied the state, so there is no equal text to compare with. A stop is still sent ahead of
  // the start.
  EXPECT_EQ(tunnel->calls.back(), "start relay.example:7001/tk web=80");
  EXPECT_EQ(tunnel->calls.at(tunnel->calls.size() - 2), "stop");
}

TEST_F(RelayControlTest, BootFailures) {
  // Unrenderable: no tunnel, no line, no state.
  auto c = Control();
  zel::ClientConfig bad = Record(7000, 80);
  bad.ServerAddr = "unrenderable";
  testing::internal::CaptureStdout();
  c->Boot(bad, [] { FAIL(); });
  io.poll();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(tunnel->calls.empty());
  EXPECT_EQ(State(), RelayState{});

  // A failed first login: cleared, printed, and the process is ended.
  bool ended = false;
  // The same control boots again. The unrenderable record never reached Start(), so this start has
  // index 0.
  c->Boot(Record(7000, 80), [&] { ended = true; });
  io.poll();
  testing::internal::CaptureStdout();
  tunnel->End(0, std::unexpected(std::string("login to the server failed: x")));
  io.poll();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "login to the server failed: x\n");
  EXPECT_TRUE(ended);
  EXPECT_EQ(State(), RelayState{});
}

TEST_F(RelayControlTest, AnOlderStartNeverClearsANewerState) {
  bool ended = false;
  auto c = Control();
  // Boot and the two reloads leave three starts pending at once, 0, 1 and 2, for ports 7000, 7001
  // and 7002. Just the last one belongs to the current state.
  c->Boot(Record(7000, 80), [&] { ended = true; });
  io.poll();
  records = {Record(7001, 80)};
  EXPECT_TRUE(Reload(*c));
  records = {Record(7002, 80)};
  EXPECT_TRUE(Reload(*c));
  const RelayState newest{"relay.example", 7002, "relay.example:7002/tk web=80"};

  testing::internal::CaptureStdout();
  // Superseded starts still print their failures, in the order they ended, but they neither clear
  // the state nor call the boot's callback.
  tunnel->End(0, std::unexpected(std::string("first login failed")));
  tunnel->End(1, std::unexpected(std::string("second login failed")));
  io.poll();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "first login failed\nsecond login failed\n");
  EXPECT_FALSE(ended) << "a restart had taken over from the boot's service";
  EXPECT_EQ(State(), newest);

  // This start is the current one, so its failure does empty the state.
  tunnel->End(2, std::unexpected(std::string("third login failed")));
  testing::internal::CaptureStdout();
  io.poll();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(State(), RelayState{});
}

TEST_F(RelayControlTest, ConcurrentReloadsAreSerialised) {
  auto c = Control(true);
  c->Boot(Record(7000, 80), [] {});
  io.poll();
  records = {Record(7000, 81), Record(7000, 82)};
  // The gates can be made after Boot because Boot is handed its record and fetches nothing; the
  // first reload therefore takes gate 0.
  for (int i = 0; i < 2; ++i) fetch_gates.push_back(std::make_unique<Gate>(io));
  std::vector<Result> done;
  // Both reloads are spawned before the loop turns, so they compete from the start.
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, c->Reload(), [&](std::exception_ptr, Result r) { done.push_back(r); });
  io.poll();
  EXPECT_EQ(fetches, 1) << "the second reload waits for the first";
  // Letting the first fetch go finishes that reload and admits the second, which stops at its own
  // gate: one answer, two fetches.
  fetch_gates[0]->Open();
  io.poll();
  EXPECT_EQ(done.size(), 1u);
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(tunnel->calls.back(), "reload relay.example:7000/tk web=81");
  fetch_gates[1]->Open();
  io.poll();
  EXPECT_EQ(done.size(), 2u);
  EXPECT_EQ(tunnel->calls.back(), "reload relay.example:7000/tk web=82");
  EXPECT_EQ(State().ZelConfigContent, "relay.example:7000/tk web=82");
}

}  // namespace
}  // namespace tadmin::utils
