/*
 * Carries datagrams between work connections and a local UDP service. For each connection a reader
 * moves frames into read_ch, the forwarder exchanges them with the service and puts replies into
 * send_ch, and a writer sends send_ch out, with pings added by a heartbeat task. Run has to
 * resolve the local address first, or InWorkConn serves nothing. The two proxies differ in how
 * they end: UDPProxy keeps its current connection and queues as members under a mutex and closes
 * them directly, while SUDPProxy gives each connection a shared WorkConn and signals the end
 * through a context.
 */
#include "tarnvale-admin-api/common/zel/client/proxy/udp_proxy.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"
#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/done_signal.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/send_queue.h"
#include "tarnvale-admin-api/common/zel/pkg/proto/udp/udp.h"
#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"

namespace tadmin::common::zel::client::proxy {

namespace asio = boost::asio;
namespace pudp = pkg::proto::udp;
using errors::Fail;
using msg::SendQueue;

struct UDPLocalAddr {
  asio::ip::udp::endpoint ep;
};

namespace {

// Both are scaled by the session's timing: where a second is set to last 10 ms, 30 becomes 300 ms.
constexpr double kHeartbeatSeconds = 30;
constexpr double kReplyTimeoutSeconds = 30;

// The local service's address, numeric or looked up.
errors::Result<void> ResolveLocal(const asio::any_io_executor& ex, const v1::ProxyBaseConfig& base,
                                  std::unique_ptr<UDPLocalAddr>& out) {
  const auto addr = JoinHostPort(base.Backend.LocalIP, base.Backend.LocalPort);
  // A numeric address skips the lookup. On failure `out` is left as it was, so a first failed Run
  // leaves the address null.
  if (auto numeric = pkg::util::udp::ParseUDPAddr(addr)) {
    out = std::make_unique<UDPLocalAddr>(*numeric);
    return {};
  }
  asio::ip::udp::resolver resolver(ex);
  boost::system::error_code ec;
  // This lookup is synchronous and holds the calling thread until it is answered. The first result
  // is used, and an empty list without an error code still counts as a failure.
  auto found = resolver.resolve(base.Backend.LocalIP, std::to_string(base.Backend.LocalPort), ec);
  if (ec || found.empty()) {
    return Fail(fmt::format("lookup {}: {}", base.Backend.LocalIP, ec ? ec.message() : "no such host"));
  }
  out = std::make_unique<UDPLocalAddr>(found.begin()->endpoint());
  return {};
}

pudp::ForwarderOptions Options(const ctx::Context& c, const v1::ClientCommonConfig& common) {
  // Zero or a negative size falls back to 1500, so the conversion to size_t never sees a negative
  // number.
  return {.BufSize = common.UDPPacketSize > 0 ? std::size_t(common.UDPPacketSize) : 1500,
          .ReplyTimeout = c.timing().Seconds(kReplyTimeoutSeconds)};
}

std::string AddrOrEmpty(const std::optional<msg::UdpAddr>& a) { return a ? pudp::AddrText(*a) : std::string("<nil>"); }

}  // namespace

std::shared_ptr<Proxy> NewProxyFor(std::shared_ptr<BaseProxy> base, std::shared_ptr<const v1::UDPProxyConfig> cfg) {
  return std::make_shared<UDPProxy>(*base, *cfg);
}

std::shared_ptr<Proxy> NewProxyFor(std::shared_ptr<BaseProxy> base, std::shared_ptr<const v1::SUDPProxyConfig> cfg) {
  return std::make_shared<SUDPProxy>(*base, *cfg);
}

// ---- udp ----

UDPProxy::UDPProxy(const BaseProxy& base, v1::UDPProxyConfig cfg) : BaseProxy(base), cfg_(std::move(cfg)) {}
// Defaulted here because unique_ptr needs the complete UDPLocalAddr to delete it, and the header
// just declares that type.
UDPProxy::~UDPProxy() = default;

errors::Result<void> UDPProxy::Run() { return ResolveLocal(ctx_.Executor(), BaseConfig(), local_addr_); }

void UDPProxy::Close() {
  std::lock_guard lock(mu_);
  // Makes repeated calls harmless. InWorkConn sets closed_ back to false, so Close acts again for
  // the next connection. The pointers are null until a first connection has been served.
  if (closed_) return;
  closed_ = true;
  if (work_conn_) work_conn_->Close();
  if (read_ch_) read_ch_->Close();
  if (send_ch_) send_ch_->Close();
}

asio::awaitable<void> UDPProxy::InWorkConn(std::shared_ptr<net::Conn> conn, msg::StartWorkConn) {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  xl->Infof("incoming a new work connection for udp proxy, {}", conn->RemoteAddr().String());
  // Only the latest work connection is served.
  Close();
  auto wrapped = WrapWorkConn(conn, client_cfg_.Auth.Token);
  // By this point the previous connection is already closed, so an early return leaves the proxy
  // with none.
  if (!wrapped || !local_addr_) co_return;
  const auto& ex = ctx_.Executor();
  // Each connection gets new queues, and its tasks hold them by value. Tasks of a replaced
  // connection that are still winding down keep the old ones and cannot mix frames into the new
  // connection.
  auto read_ch = std::make_shared<SendQueue>(ex, pudp::kQueueSize);
  auto send_ch = std::make_shared<SendQueue>(ex, pudp::kQueueSize);
  {
    // The three pointers and the flag change under one lock, so Close never sees the connection of
    // one generation with the queues of another.
    std::lock_guard lock(mu_);
    work_conn_ = wrapped;
    read_ch_ = read_ch;
    send_ch_ = send_ch;
    closed_ = false;
  }
  auto writer_done = std::make_shared<msg::DoneSignal>(ex);
  // Every task captures self, so the proxy object lives until the last of them returns.
  ctx::Spawn(ex, xl, "udp work writer", [self, wrapped, send_ch, writer_done] {
    return self->writer(wrapped, send_ch, writer_done);
  });
  ctx::Spawn(ex, xl, "udp work reader", [self, wrapped, read_ch] { return self->reader(wrapped, read_ch); });
  ctx::Spawn(ex, xl, "udp work heartbeat", [self, send_ch, writer_done] { return self->heartbeat(send_ch, writer_done); });
  pudp::StartForwarder(ex, local_addr_->ep, read_ch, send_ch, Options(ctx_, client_cfg_));
}

asio::awaitable<void> UDPProxy::writer(std::shared_ptr<net::Conn> conn, std::shared_ptr<SendQueue> send_ch,
                                       std::shared_ptr<msg::DoneSignal> done) {
  auto xl = ctx_.Log();
  // Replies and pings share one queue and one writer, which keeps their frames from interleaving
  // on the connection. The loop ends when Receive yields nothing or a write fails.
  while (auto m = co_await send_ch->Receive()) {
    if (const auto* p = std::get_if<msg::UDPPacket>(&*m)) {
      xl->Tracef("send udp package to workConn: {}", p->Content);
    } else {
      xl->Tracef("send ping message to udp workConn");
    }
    auto w = co_await msg::WriteMsg(*conn, *m);
    if (!w) {
      xl->Errorf("udp work write error: {}", w.error().What());
      break;
    }
  }
  xl->Infof("writer goroutine for udp work connection closed");
  // Reached on both ways out of the loop; without it the heartbeat could wait on a full queue that
  // nobody empties.
  done->Close();
}

asio::awaitable<void> UDPProxy::reader(std::shared_ptr<net::Conn> conn, std::shared_ptr<SendQueue> read_ch) {
  auto xl = ctx_.Log();
  while (true) {
    msg::UDPPacket p;
    auto r = co_await msg::ReadMsgInto(*conn, p);
    if (!r) {
      xl->Warnf("read from workConn for udp error: {}", r.error().What());
      co_return;
    }
    xl->Tracef("get udp package from workConn: {}", p.Content);
    msg::Message m = std::move(p);
    // Awaiting the queue holds back further reads while it is full, so frames do not pile up in
    // memory.
    auto put = co_await read_ch->Send(std::move(m));
    if (!put) {
      xl->Infof("reader goroutine for udp work connection closed: {}", put.error().What());
      co_return;
    }
  }
}

asio::awaitable<void> UDPProxy::heartbeat(std::shared_ptr<SendQueue> send_ch,
                                          std::shared_ptr<msg::DoneSignal> writer_done) {
  using namespace asio::experimental::awaitable_operators;
  // The sleep comes first, so the first ping goes out one full interval after the start. It waits
  // on ctx_, which Close does not cancel; after Close this task ends when its next send fails.
  while (co_await ctx::Sleep(ctx_, ctx_.timing().Seconds(kHeartbeatSeconds))) {
    // A dead writer never drains the queue: waiting for room would be forever.
    msg::Message ping = msg::Ping{};
    auto put = send_ch->Send(std::move(ping));
    auto gone = writer_done->Wait();
    // The first to finish wins and the other is cancelled. Index 1 means the writer is gone; index
    // 0 holding an error means the queue refused the ping. Both end the task.
    auto r = co_await (std::move(put) || std::move(gone));
    if (r.index() != 0 || !std::get<0>(r)) {
      ctx_.Log()->Tracef("heartbeat goroutine for udp work connection closed");
      co_return;
    }
  }
}

// ---- sudp ----

struct SUDPProxy::WorkConn {
  std::shared_ptr<net::Conn> conn;
  std::shared_ptr<SendQueue> read_ch;
  std::shared_ptr<SendQueue> send_ch;
  std::mutex mu;
  bool done = false;
  // Writer, reader and heartbeat each call this on their way out. The first call closes
  // everything, which unblocks the other two, and their later calls do nothing.
  void Close() {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    conn->Close();
    read_ch->Close();
    send_ch->Close();
  }
};

// BaseProxy is constructed before the members, so ctx_ is ready here. A child context lets Close
// end this proxy's connections without cancelling ctx_ itself.
SUDPProxy::SUDPProxy(const BaseProxy& base, v1::SUDPProxyConfig cfg)
    : BaseProxy(base), cfg_(std::move(cfg)), close_ctx_(ctx_.Child()) {}
SUDPProxy::~SUDPProxy() = default;

errors::Result<void> SUDPProxy::Run() { return ResolveLocal(ctx_.Executor(), BaseConfig(), local_addr_); }

// Closes no connection itself: each heartbeat wakes from its sleep on close_ctx_ and closes its
// own WorkConn, which releases the reader and writer. Removing the heartbeat would leave a reader
// blocked in a read after Close.
void SUDPProxy::Close() { close_ctx_.Cancel(); }

asio::awaitable<void> SUDPProxy::InWorkConn(std::shared_ptr<net::Conn> conn, msg::StartWorkConn) {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  xl->Infof("incoming a new work connection for sudp proxy, {}", conn->RemoteAddr().String());
  auto wrapped = WrapWorkConn(conn, client_cfg_.Auth.Token);
  if (!wrapped || !local_addr_) co_return;
  const auto& ex = ctx_.Executor();
  // Nothing is stored in the proxy, so earlier connections carry on. The tasks share this object
  // and it is freed with the last of them.
  auto w = std::make_shared<WorkConn>();
  w->conn = wrapped;
  w->read_ch = std::make_shared<SendQueue>(ex, pudp::kQueueSize);
  w->send_ch = std::make_shared<SendQueue>(ex, pudp::kQueueSize);
  ctx::Spawn(ex, xl, "sudp work writer", [self, w] { return self->writer(w); });
  ctx::Spawn(ex, xl, "sudp work reader", [self, w] { return self->reader(w); });
  ctx::Spawn(ex, xl, "sudp work heartbeat", [self, w] { return self->heartbeat(w); });
  pudp::StartForwarder(ex, local_addr_->ep, w->read_ch, w->send_ch, Options(ctx_, client_cfg_));
}

asio::awaitable<void> SUDPProxy::writer(std::shared_ptr<WorkConn> w) {
  auto xl = ctx_.Log();
  while (auto m = co_await w->send_ch->Receive()) {
    if (const auto* p = std::get_if<msg::UDPPacket>(&*m)) {
      xl->Tracef("zelc send udp package to zelc visitor, [udp local: {}, remote: {}], [tcp work conn local: {}, remote: {}]",
                 AddrOrEmpty(p->LocalAddr), AddrOrEmpty(p->RemoteAddr), w->conn->LocalAddr().String(),
                 w->conn->RemoteAddr().String());
    } else {
      xl->Tracef("zelc send ping message to zelc visitor");
    }
    auto r = co_await msg::WriteMsg(*w->conn, *m);
    if (!r) {
      xl->Errorf("sudp work write error: {}", r.error().What());
      break;
    }
  }
  w->Close();
  xl->Infof("writer goroutine for sudp work connection closed");
}

asio::awaitable<void> SUDPProxy::reader(std::shared_ptr<WorkConn> w) {
  auto xl = ctx_.Log();
  while (true) {
    // Tested between frames; a reader already waiting in ReadMsgInto is released by the connection
    // being closed.
    if (close_ctx_.IsDone()) {
      xl->Tracef("zelc sudp proxy is closed");
      break;
    }
    msg::UDPPacket p;
    auto r = co_await msg::ReadMsgInto(*w->conn, p);
    if (!r) {
      xl->Warnf("read from workConn for sudp error: {}", r.error().What());
      break;
    }
    msg::Message m = std::move(p);
    auto put = co_await w->read_ch->Send(std::move(m));
    if (!put) {
      xl->Warnf("reader goroutine for sudp work connection closed: {}", put.error().What());
      break;
    }
  }
  w->Close();
}

asio::awaitable<void> SUDPProxy::heartbeat(std::shared_ptr<WorkConn> w) {
  auto xl = ctx_.Log();
  while (true) {
    if (!co_await ctx::Sleep(close_ctx_, ctx_.timing().Seconds(kHeartbeatSeconds))) {
      xl->Tracef("zelc sudp proxy is closed");
      break;
    }
    msg::Message ping = msg::Ping{};
    // No race with a writer signal is needed as in the udp heartbeat, because this writer closes
    // send_ch itself when it stops.
    auto put = co_await w->send_ch->Send(std::move(ping));
    if (!put) {
      xl->Warnf("heartbeat goroutine for sudp work connection closed");
      break;
    }
  }
  w->Close();
}

}  // namespace tadmin::common::zel::client::proxy
