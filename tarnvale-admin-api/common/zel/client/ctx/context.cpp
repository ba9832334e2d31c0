/*
 * Implements the shared cancel state: copies of a context point to one State, so a cancel through
 * any of them reaches all, while Child adds a State linked to its parent.
 */
#include "tarnvale-admin-api/common/zel/client/ctx/context.h"

namespace tadmin::common::zel::client::ctx {

Context::Context(boost::asio::any_io_executor ex, std::shared_ptr<xlog::Logger> log,
                 std::shared_ptr<const Timing> timing)
    : ex_(std::move(ex)),
      log_(log ? std::move(log) : xlog::New()),
      timing_(timing ? std::move(timing) : std::make_shared<const Timing>()),
      state_(std::make_shared<State>()) {}

void Context::Cancel(std::optional<errors::Error> cause) const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop.IsClosed()) return;
    state_->cause = std::move(cause);
  }
  // Closed after the cause is stored, so woken waiters can read it, and outside the lock, which
  // Cause also takes.
  state_->stop.Close();
}

std::optional<errors::Error> Context::Cause() const {
  for (auto* s = state_.get(); s; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->cause) return s->cause;
  }
  return std::nullopt;
}

Context Context::WithLogger(std::shared_ptr<xlog::Logger> log) const {
  Context c = *this;
  c.log_ = std::move(log);
  return c;
}

Context Context::Child() const {
  Context c = *this;
  c.state_ = std::make_shared<State>();
  c.state_->parent = state_;
  // Weak, because the child already owns its parent; a strong pointer would tie the two together.
  std::weak_ptr<State> child = c.state_;
  c.state_->on_parent = state_->stop.Subscribe([child] {
    if (auto s = child.lock()) s->stop.Close();
  });
  return c;
}

}  // namespace tadmin::common::zel::client::ctx
