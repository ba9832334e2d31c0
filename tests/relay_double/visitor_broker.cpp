// The relay server's part in stcp and sudp: a visitor connection names a
// secret proxy and signs the request with its secret key; the double checks
// the key, answers, asks the proxy's own client for a work connection and
// splices the two, each side with its own layers (the visitor's keyed with
// the secret key, the owner's with the token).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/join.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"
#include "tests/relay_double/layers.h"
#include "tests/relay_double/relay_double.h"

namespace tests::relay_double {

namespace asio = boost::asio;

// Brokers visitor connections to secret proxies and hands out a locked copy of the requests
// received. Each visitor is served by its own coroutine, which records the request, checks it,
// answers, and then takes a work connection from the owner's client to join to the visitor. Work
// connections come from the shared pending_work_ list, matched by run id, with accepted_ as the
// wake-up signal.
std::vector<msg::NewVisitorConn> RelayDouble::VisitorConns() const {
  std::lock_guard lock(mu_);
  return visitor_conns_;
}

void RelayDouble::OnVisitorConn(std::shared_ptr<Connection> visitor, const msg::NewVisitorConn& m) {
  // ServeVisitor takes the message by value, since the coroutine can outlive the caller's
  // reference.
  asio::co_spawn(ex_, ServeVisitor(std::move(visitor), m), asio::detached);
}

asio::awaitable<std::shared_ptr<Connection>> RelayDouble::OwnerWorkConn(std::shared_ptr<Connection> control,
                                                                        std::string proxy) {
  msg::Message req = msg::ReqWorkConn{};
  if (!co_await control->Send(req)) co_return nullptr;
  const auto run_id = control->RunID();
  std::shared_ptr<Connection> work;
  while (!work) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      for (auto it = pending_work_.begin(); it != pending_work_.end(); ++it) {
        auto w = (*it)->WorkConn();
        // Only a connection from the same client run will do; others stay in the list for their
        // own owners.
        if (w && w->RunID == run_id) {
          work = *it;
          pending_work_.erase(it);
          break;
        }
      }
      if (stopped_) co_return nullptr;
      // Fetched under the lock that covered the search, so a connection added afterwards closes
      // this very signal and the wake-up is not missed.
      wait = accepted_;
    }
    if (!work) {
      if (control->Closed()) co_return nullptr;
      co_await wait->Wait();
    }
  }
  msg::Message start = msg::StartWorkConn{.ProxyName = proxy};
  if (!co_await msg::WriteMsg(*work->Raw(), start)) co_return nullptr;
  co_return work;
}

asio::awaitable<void> RelayDouble::ServeVisitor(std::shared_ptr<Connection> visitor, msg::NewVisitorConn m) {
  std::shared_ptr<Connection> control;
  msg::NewProxy request;
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so refused requests are listed too.
    visitor_conns_.push_back(m);
    auto it = published_.find(m.ProxyName);
    if (it != published_.end()) {
      control = it->second.control.lock();
      request = it->second.request;
    }
  }
  msg::NewVisitorConnResp resp{.ProxyName = m.ProxyName};
  const bool secret = request.ProxyType == "stcp" || request.ProxyType == "sudp";
  // An unknown name, a vanished owner and a proxy of another type get the same answer: asking for
  // a tcp proxy "web" yields "proxy [web] does not exist".
  if (!control || !secret) {
    resp.Error = "proxy [" + m.ProxyName + "] does not exist";
  } else if (m.SignKey != tadmin::common::zel::pkg::util::util::GetAuthKey(request.Sk, m.Timestamp)) {
    resp.Error = "visitor sign key mismatch";
  }
  auto raw = visitor->Raw();
  msg::Message answer = resp;
  // The answer goes out before any layer is added, and a refusal is sent before the connection is
  // closed.
  if (!co_await msg::WriteMsg(*raw, answer) || !resp.Error.empty()) {
    raw->Close();
    co_return;
  }
  auto work = co_await OwnerWorkConn(control, m.ProxyName);
  if (!work) {
    raw->Close();
    co_return;
  }
  // Each side follows its own request's flags, so one may be compressed and the other not; Join
  // passes the unwrapped bytes between them.
  auto visitor_side = Layered(raw, m.UseEncryption, m.UseCompression, request.Sk);
  auto owner_side = Layered(work->Raw(), request.UseEncryption, request.UseCompression, opts_.token);
  if (!visitor_side || !owner_side) {
    raw->Close();
    work->Raw()->Close();
    co_return;
  }
  co_await tadmin::common::zel::pkg::util::stream::Join(*visitor_side, *owner_side);
}

}  // namespace tests::relay_double
