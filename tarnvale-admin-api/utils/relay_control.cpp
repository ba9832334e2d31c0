/*
 * Compares each relay record's server and rendered text with what was last remembered, and from
 * that restarts the tunnel, hands it new text or leaves it alone. Boot and a restart write the new
 * state first and then spawn StartTask, so a later call compares against a start that may still be
 * under way. A failed start clears that state unless a newer one has been counted. Reload passes
 * through a one-token channel because it suspends, while the mutex covers the short reads and
 * writes in between.
 */
#include "tarnvale-admin-api/utils/relay_control.h"

#include <cstdio>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/contain.h"
#include "tarnvale-admin-api/utils/relay_service_client.h"

namespace tadmin::utils {

namespace asio = boost::asio;
using Result = std::expected<void, std::string>;

struct RelayControl::Impl {
  Impl(asio::any_io_executor e, std::shared_ptr<RelayTunnel> t, RelayFetch f)
      : ex(e), tunnel(std::move(t)), fetch(std::move(f)), gate(e, 1) {}
  asio::any_io_executor ex;
  std::shared_ptr<RelayTunnel> tunnel;
  RelayFetch fetch;
  // Holds one token while a Reload runs: the next one's send waits for it.
  asio::experimental::channel<void(boost::system::error_code)> gate;

  std::mutex mu;  // guards the three below
  RelayState state;
  std::string product_code;
  uint64_t generation = 0;  // counts the tunnel starts; an older start task leaves a newer state alone

  // Remembers a new tunnel; its generation tells its start task apart from
  // any later one.
  uint64_t Remember(const model::zel::ClientConfig& rec, const std::string& text) {
    // State and generation change under one lock, so a start task never sees the new number with
    // the old state.
    std::lock_guard lock(mu);
    state = {rec.ServerAddr, rec.ServerPort, text};
    return ++generation;
  }
};

namespace {

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

asio::awaitable<void> StartTask(std::shared_ptr<RelayControl::Impl> self, uint64_t generation, std::string text,
                                bool stop_first, std::function<void()> failed) {
  // Stop runs here and not in Reload, directly before the new Start on the same task. Boot passes
  // false because nothing runs yet.
  if (stop_first) self->tunnel->Stop();
  auto r = co_await self->tunnel->Start(std::move(text));
  if (r) co_return;
  bool current = false;
  {
    std::lock_guard lock(self->mu);
    // Boot counts 1 and a restart 2: if the first start then fails, 2 is not 1, so the state of
    // the second stays and failed is not called. Clearing sets the port to 0, so the next Reload
    // with a real server takes the restart branch.
    current = self->generation == generation;
    if (current) self->state = {};
  }
  PrintLine(r.error());
  if (current && failed) failed();
}

std::mutex control_mu;
std::shared_ptr<RelayControl> control;

// Hands out a shared copy, so the caller's control lives on if SetRelayControl replaces it during
// a call.
std::shared_ptr<RelayControl> Current() {
  std::lock_guard lock(control_mu);
  return control;
}

}  // namespace

RelayControl::RelayControl(asio::any_io_executor ex, std::shared_ptr<RelayTunnel> tunnel, RelayFetch fetch)
    : impl_(std::make_shared<Impl>(ex, std::move(tunnel), std::move(fetch))) {}

RelayControl::~RelayControl() = default;

void RelayControl::Boot(model::zel::ClientConfig record, std::function<void()> first_start_failed) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->product_code = record.ProductCode;
  }
  auto text = impl_->tunnel->Render(record);
  if (!text) return;
  const uint64_t generation = impl_->Remember(record, *text);
  asio::co_spawn(impl_->ex, StartTask(impl_, generation, *text, false, std::move(first_start_failed)),
                 tv::async::LogFailure("relay tunnel"));
}

asio::awaitable<Result> RelayControl::Reload() {
  // Keeps Impl alive across the suspensions below even if the RelayControl is destroyed. It is
  // declared before release, so it also outlives the guard's raw pointer.
  auto self = impl_;
  co_await self->gate.async_send(boost::system::error_code{}, asio::use_awaitable);
  // Takes the token back on every way out, errors and exceptions included; without it the next
  // Reload would wait for ever.
  struct Release {
    Impl* impl;
    ~Release() { impl->gate.try_receive([](boost::system::error_code) {}); }
  } release{self.get()};

  auto rec = co_await self->fetch();
  if (!rec) co_return std::unexpected(rec.error());
  RelayState was;
  uint64_t generation = 0;
  {
    std::lock_guard lock(self->mu);
    self->product_code = rec->ProductCode;
    was = self->state;
    // Read together with the state, to tell at the end whether both still belong to the same
    // start.
    generation = self->generation;
  }
  auto text = self->tunnel->Render(*rec);
  // A record that cannot be rendered leaves the running tunnel and its state as they were; only
  // the product code is already new.
  if (!text) co_return std::unexpected(text.error());

  if (rec->ServerAddr != was.ZelServerAddr || rec->ServerPort != was.ZelServerPort) {
    const uint64_t next = self->Remember(*rec, *text);
    asio::co_spawn(self->ex, StartTask(self, next, *text, true, nullptr), tv::async::LogFailure("relay tunnel"));
    co_return Result{};
  }
  if (*text == was.ZelConfigContent) co_return Result{};
  if (auto r = self->tunnel->Reload(*text); !r) co_return std::unexpected(r.error());
  std::lock_guard lock(self->mu);
  // A start task that failed meanwhile has cleared the state: it stays clear.
  if (self->generation == generation && self->state == was) self->state.ZelConfigContent = *text;
  co_return Result{};
}

RelayState RelayControl::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

std::string RelayControl::ProductCode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->product_code;
}

void SetRelayControl(std::shared_ptr<RelayControl> c) {
  std::lock_guard lock(control_mu);
  control = std::move(c);
}

std::string ProductCode() {
  auto c = Current();
  return c ? c->ProductCode() : std::string();
}

asio::awaitable<Result> ReloadZelConfig() {
  auto c = Current();
  if (!c) co_return std::unexpected(std::string(kRelayOff));
  co_return co_await c->Reload();
}

}  // namespace tadmin::utils
