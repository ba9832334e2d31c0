/*
 * Keeps the set of running visitors in line with the configured records. An update compares the
 * new list with cfgs_, closes what changed or disappeared and starts what is new; visitors_ holds
 * just those whose start succeeded. A name in cfgs_ without an entry in visitors_ is thus a failed
 * start, which the keeper task tries again at each interval. Close sets stopped_, which ends the
 * keeper and turns later updates into no-ops.
 */
#include "tarnvale-admin-api/common/zel/client/visitor/manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"

namespace tadmin::common::zel::client::visitor {

namespace asio = boost::asio;

struct Manager::Keeper {
  explicit Keeper(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

Manager::Manager(ctx::Context c, v1::ClientCommonConfig common, ctx::Duration check_interval)
    : ctx_(std::move(c)),
      client_cfg_(std::move(common)),
      check_interval_(check_interval),
      keeper_(std::make_shared<Keeper>(ctx_.Executor())) {}

Manager::~Manager() = default;

std::shared_ptr<Manager> Manager::NewManager(ctx::Context c, v1::ClientCommonConfig common,
                                             ctx::Duration check_interval, Helper helper) {
  std::shared_ptr<Manager> m(new Manager(std::move(c), std::move(common), check_interval));
  // The manager owns the helper and the helper owns this callback, so a strong pointer here would
  // form a cycle and keep the manager alive. Once the manager is gone, callers get the same error
  // as for an unknown name.
  std::weak_ptr<Manager> weak = m;
  helper.TransferConn = [weak](const std::string& name, std::shared_ptr<net::Conn> conn) -> errors::Result<void> {
    auto self = weak.lock();
    if (!self) return errors::Fail(fmt::format("visitor [{}] not found", name));
    return self->TransferConn(name, std::move(conn));
  };
  m->helper_ = std::make_shared<const Helper>(std::move(helper));
  return m;
}

void Manager::UpdateAll(const VisitorList& visitors) {
  auto xl = ctx_.Log();
  {
    // A closed manager's session is over: visitors started now would keep
    // their ports from the next session's manager.
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // The keeper starts once, with the first list that isn't empty, so a session without visitors
  // runs no timer.
  if (!visitors.empty() && !keeper_started_) {
    keeper_started_ = true;
    auto self = shared_from_this();
    ctx::Spawn(ctx_.Executor(), xl, "visitor keeper", [self]() { return self->keepVisitorsRunning(); });
  }
  std::map<std::string, std::shared_ptr<v1::VisitorConfigurer>> next;
  // emplace keeps the first record of a repeated name; the loop that adds visitors skips later
  // ones in the same way.
  for (const auto& v : visitors) next.emplace(v->GetBaseConfig().Name, v);

  std::lock_guard lock(mu_);
  std::vector<std::string> removed;
  for (auto it = cfgs_.begin(); it != cfgs_.end();) {
    auto n = next.find(it->first);
    // A changed record is removed here and then counts as new below. Going from {a, b} to {b with
    // another key} removes a and b, then adds b.
    if (n != next.end() && n->second->Equal(*it->second)) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    if (auto v = visitors_.find(it->first); v != visitors_.end()) {
      v->second->Close();
      visitors_.erase(v);
    }
    it = cfgs_.erase(it);
  }
  if (!removed.empty()) xl->Infof("visitor removed: [{}]", fmt::join(removed, " "));

  std::vector<std::string> added;
  for (const auto& v : visitors) {
    const auto& name = v->GetBaseConfig().Name;
    if (cfgs_.contains(name)) continue;
    // Recorded before the start, so that a visitor that fails to start stays known to the keeper.
    cfgs_[name] = v;
    added.push_back(name);
    (void)startVisitor(v);
  }
  if (!added.empty()) xl->Infof("visitor added: [{}]", fmt::join(added, " "));
}

// Runs with mu_ held, and the mutex isn't recursive, so a visitor's Run must not call back into
// the manager synchronously.
errors::Result<void> Manager::startVisitor(const std::shared_ptr<v1::VisitorConfigurer>& cfg) {
  auto xl = ctx_.Log();
  const auto& name = cfg->GetBaseConfig().Name;
  auto v = NewVisitor(ctx_, cfg, client_cfg_, helper_);
  auto ran = v ? v->Run() : errors::Fail(fmt::format("visitor type [{}] is not supported", cfg->GetBaseConfig().Type));
  if (!ran) {
    xl->Warnf("start error: {}", ran.error().What());
    return ran;
  }
  visitors_[name] = std::move(v);
  xl->Infof("start visitor success");
  return ran;
}

asio::awaitable<void> Manager::keepVisitorsRunning() {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  while (true) {
    keeper_->timer.expires_after(check_interval_);
    // as_tuple turns the cancellation by Close into an ordinary return, and stopped_ then tells it
    // from a normal tick.
    co_await keeper_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Taken after the wait and released at the end of each pass, so the coroutine never suspends
    // while holding the lock.
    std::lock_guard lock(mu_);
    if (stopped_) {
      xl->Tracef("gracefully shutdown visitor manager");
      co_return;
    }
    for (const auto& [name, cfg] : cfgs_) {
      if (visitors_.contains(name)) continue;
      xl->Infof("try to start visitor [{}]", name);
      (void)startVisitor(cfg);
    }
  }
}

void Manager::Close() {
  std::lock_guard lock(mu_);
  // A repeated call closes the same visitors again, so a visitor's Close has to tolerate that.
  for (auto& [name, v] : visitors_) v->Close();
  stopped_ = true;
  keeper_->timer.cancel();
}

errors::Result<void> Manager::TransferConn(const std::string& name, std::shared_ptr<net::Conn> conn) {
  std::lock_guard lock(mu_);
  auto it = visitors_.find(name);
  if (it == visitors_.end()) return errors::Fail(fmt::format("visitor [{}] not found", name));
  // The lock is still held here, which keeps an update from closing the visitor during the
  // hand-over; AcceptConn must not call back into the manager.
  return it->second->AcceptConn(std::move(conn));
}

std::vector<std::string> Manager::Running() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, v] : visitors_) names.push_back(name);
  return names;
}

}  // namespace tadmin::common::zel::client::visitor
