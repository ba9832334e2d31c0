/*
 * Pairs an XTCP visitor with the client that owns the proxy and gives each the other's addresses.
 * Control frames enter through OnControlFrame, which records visitor requests and reports and
 * spawns a coroutine for each request. OnVisitor checks the request, stores a session under a new
 * sid and sends that sid to the owner on a work connection; OnClient later finds the session by
 * the sid and answers both sides. The mutex guards the sessions and recorded frames and is
 * released before each co_await.
 */
#include "tests/relay_double/nathole_broker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/rand_id.h"
#include "tests/relay_double/relay_double.h"

namespace tests::relay_double {

namespace asio = boost::asio;
namespace util = tadmin::common::zel::pkg::util::util;

namespace {

// The sender waits this long, so that the receiver's probes have opened
// its NAT towards the sender first.
constexpr int kSenderDelayMs = 1000;

asio::awaitable<void> Answer(std::shared_ptr<Connection> control, msg::NatHoleResp resp) {
  msg::Message out = std::move(resp);
  co_await control->Send(out);
}

}  // namespace

bool NatHoleBroker::OnControlFrame(const std::shared_ptr<Connection>& control, const msg::Message& m) {
  if (const auto* v = std::get_if<msg::NatHoleVisitor>(&m)) {
    {
      std::lock_guard lock(mu_);
      visitors_.push_back(*v);
    }
    // OnVisitor takes its arguments by value, so the coroutine has its own frame and connection
    // pointer after m, which is only borrowed here, is gone.
    asio::co_spawn(relay_.ex_, OnVisitor(control, *v), asio::detached);
    return true;
  }
  if (const auto* c = std::get_if<msg::NatHoleClient>(&m)) {
    asio::co_spawn(relay_.ex_, OnClient(control, *c), asio::detached);
    return true;
  }
  if (const auto* r = std::get_if<msg::NatHoleReport>(&m)) {
    std::lock_guard lock(mu_);
    reports_.push_back(*r);
    return true;
  }
  return false;
}

std::vector<msg::NatHoleReport> NatHoleBroker::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::vector<msg::NatHoleVisitor> NatHoleBroker::Visitors() const {
  std::lock_guard lock(mu_);
  return visitors_;
}

void NatHoleBroker::Stop() {
  std::map<std::string, Session> sessions;
  {
    std::lock_guard lock(mu_);
    // The map is emptied under the lock and closed after it, so that no Close runs while mu_ is
    // held.
    sessions.swap(sessions_);
  }
  for (auto& [sid, s] : sessions) {
    if (s.work) s.work->Close();
  }
}

asio::awaitable<void> NatHoleBroker::OnVisitor(std::shared_ptr<Connection> control, msg::NatHoleVisitor m) {
  std::shared_ptr<Connection> owner;
  msg::NewProxy proxy;
  {
    std::lock_guard lock(relay_.mu_);
    auto it = relay_.published_.find(m.ProxyName);
    if (it != relay_.published_.end() && it->second.request.ProxyType == "xtcp") {
      // The owner is held weakly: a session that has gone gives a null pointer here and the same
      // refusal as an unknown name.
      owner = it->second.control.lock();
      proxy = it->second.request;
    }
  }
  msg::NatHoleResp refusal{.TransactionID = m.TransactionID};
  if (!owner) {
    refusal.Error = "xtcp server for [" + m.ProxyName + "] doesn't exist";
    co_return co_await Answer(control, refusal);
  }
  // Error is still empty here, so a pre-check that found an owner gets a reply without an error.
  // The sign key is not looked at for it.
  if (m.PreCheck) co_return co_await Answer(control, refusal);
  if (m.SignKey != util::GetAuthKey(proxy.Sk, m.Timestamp)) {
    refusal.Error = "invalid sign key";
    co_return co_await Answer(control, refusal);
  }
  auto sid = util::RandIDWithLen(16);
  if (!sid) {
    refusal.Error = sid.error().What();
    co_return co_await Answer(control, refusal);
  }
  {
    std::lock_guard lock(mu_);
    // Stored before the sid leaves, so that the client's answer finds the session however soon it
    // comes. The work connection is filled in later.
    sessions_[*sid] = Session{control, m, nullptr};
  }
  // The session id goes to the proxy's client on a work connection of its own.
  msg::Message req = msg::ReqWorkConn{};
  if (!co_await owner->Send(req)) co_return;
  auto work = co_await relay_.Take(relay_.pending_work_);
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(*sid);
    // Looked up again, since Stop may have emptied the map during the wait.
    if (it != sessions_.end()) it->second.work = work;
  }
  auto raw = work->Raw();
  msg::Message start = msg::StartWorkConn{.ProxyName = m.ProxyName};
  if (!co_await msg::WriteMsg(*raw, start)) co_return;
  msg::Message sid_msg = msg::NatHoleSid{.Sid = *sid};
  co_await msg::WriteMsg(*raw, sid_msg);
}

asio::awaitable<void> NatHoleBroker::OnClient(std::shared_ptr<Connection> control, msg::NatHoleClient m) {
  std::shared_ptr<Connection> visitor;
  msg::NatHoleVisitor request;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(m.Sid);
    if (it == sessions_.end()) co_return;  // an unknown sid gets no answer
    visitor = it->second.visitor.lock();
    request = it->second.request;
  }
  if (!visitor) co_return;
  // The addresses are crossed: the visitor gets those the client sent in m, the client those kept
  // from the visitor's request.
  msg::NatHoleResp to_visitor{.TransactionID = request.TransactionID,
                              .Sid = m.Sid,
                              .Protocol = request.Protocol,
                              .CandidateAddrs = m.MappedAddrs,
                              .AssistedAddrs = m.AssistedAddrs,
                              .DetectBehavior = {.Role = "sender", .SendDelayMs = kSenderDelayMs}};
  msg::NatHoleResp to_client{.TransactionID = m.TransactionID,
                             .Sid = m.Sid,
                             .Protocol = request.Protocol,
                             .CandidateAddrs = request.MappedAddrs,
                             .AssistedAddrs = request.AssistedAddrs,
                             .DetectBehavior = {.Role = "receiver"}};
  // The hook gets both answers before either is sent.
  if (relay_.opts_.nathole_answer) relay_.opts_.nathole_answer(to_visitor, to_client);
  co_await Answer(control, to_client);
  co_await Answer(visitor, to_visitor);
}

}  // namespace tests::relay_double
