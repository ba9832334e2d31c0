/*
 * Keeps one wrapper per proxy name and brings that set in line with each new list: wrappers whose
 * record is gone or different are stopped first, then names without a wrapper get a new one.
 * Server answers and work connections are passed to the wrapper found by name. In the other
 * direction, wrappers raise events through a handler that refers weakly to the manager, and each
 * accepted event becomes a message sent from a spawned task. The map has no lock, so calls must
 * not overlap.
 */
#include "tarnvale-admin-api/common/zel/client/proxy/manager.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>

#include "lib/async/contain.h"

namespace tadmin::common::zel::client::proxy {

namespace asio = boost::asio;

Manager::Manager(ctx::Context c, std::shared_ptr<msg::MessageTransporter> transporter, v1::ClientCommonConfig common)
    : ctx_(std::move(c)), transporter_(std::move(transporter)), common_(std::move(common)) {}

void Manager::UpdateAll(const ProxyList& proxies) {
  if (closed_) return;
  auto xl = ctx_.Log();
  std::map<std::string, std::shared_ptr<v1::ProxyConfigurer>> index;
  for (const auto& p : proxies) index[p->GetBaseConfig().Name] = p;

  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto found = index.find(it->first);
    if (found == index.end() || !found->second->Equal(*it->second->GetStatus().Cfg)) {
      removed.push_back(it->first);
      // The copy keeps the wrapper alive after its entry is erased. Erasing before Stop means that
      // anything Stop sets off no longer finds the old wrapper under this name.
      auto w = it->second;
      it = proxies_.erase(it);
      w->Stop();
    } else {
      ++it;
    }
  }
  if (!removed.empty()) xl->Infof("proxy removed: [{}]", fmt::join(removed, " "));

  std::vector<std::string> added;
  // A strong reference held by the wrappers would form a cycle with the map. Once the manager is
  // gone, the handler drops the event and returns success. The manager must itself be owned by a
  // shared_ptr, or this pointer is empty.
  std::weak_ptr<Manager> weak = weak_from_this();
  for (const auto& p : proxies) {
    const auto& name = p->GetBaseConfig().Name;
    // Skips wrappers that survived the pass above, and also a name repeated in the list, whose
    // first entry wins.
    if (proxies_.contains(name)) continue;
    auto handler = [weak](event::Event e) -> errors::Result<void> {
      if (auto self = weak.lock()) return self->HandleEvent(std::move(e));
      return {};
    };
    auto w = Wrapper::NewWrapper(ctx_, p, common_, handler, transporter_);
    // Set before Start so that the wrapper has the hook from its first connection. Setting the
    // manager's hook later does not reach wrappers already made.
    if (in_work_conn_callback_) w->SetInWorkConnCallback(in_work_conn_callback_);
    proxies_.emplace(name, w);
    added.push_back(name);
    w->Start();
  }
  if (!added.empty()) xl->Infof("proxy added: [{}]", fmt::join(added, " "));
}

errors::Result<void> Manager::StartProxy(const std::string& name, const std::string& remote_addr,
                                         const std::string& server_resp_err) {
  auto it = proxies_.find(name);
  if (it == proxies_.end()) return errors::Fail("proxy [" + name + "] not found");
  auto w = it->second;
  return w->SetRunningStatus(remote_addr, server_resp_err);
}

void Manager::HandleWorkConn(const std::string& name, std::shared_ptr<net::Conn> work_conn,
                             const msg::StartWorkConn& m) {
  auto it = proxies_.find(name);
  if (it == proxies_.end()) {
    // The manager owns the connection, so with no proxy to take it, it has to be closed here.
    work_conn->Close();
    return;
  }
  auto w = it->second;
  w->InWorkConn(std::move(work_conn), m);
}

// Success means the send was spawned, not that the message went out. The task holds its own
// reference to the transporter and does not need the manager.
errors::Result<void> Manager::HandleEvent(event::Event e) {
  msg::Message m;
  if (auto* start = std::get_if<event::StartProxyPayload>(&e)) {
    m = std::move(start->NewProxyMsg);
  } else if (auto* close = std::get_if<event::CloseProxyPayload>(&e)) {
    m = std::move(close->CloseProxyMsg);
  } else {
    return errors::Fail(std::string(event::ErrPayloadType));
  }
  // Tasks spawned on one executor start in order, so messages keep theirs;
  // a closed queue fails the send at once.
  auto transporter = transporter_;
  asio::co_spawn(ctx_.Executor(), [transporter, m = std::move(m)]() mutable -> asio::awaitable<void> {
    co_await transporter->Send(std::move(m));
  }, tv::async::LogFailure("proxy manager: send"));
  return {};
}

std::vector<WorkingStatus> Manager::GetAllProxyStatus() const {
  std::vector<WorkingStatus> out;
  for (const auto& [name, w] : proxies_) out.push_back(w->GetStatus());
  return out;
}

void Manager::Close() {
  closed_ = true;
  // Emptying the map first makes a second Close find nothing to stop. HandleEvent does not look at
  // `closed_`, so messages raised while the wrappers stop can still be queued.
  auto all = std::exchange(proxies_, {});
  for (auto& [name, w] : all) w->Stop();
}

}  // namespace tadmin::common::zel::client::proxy
