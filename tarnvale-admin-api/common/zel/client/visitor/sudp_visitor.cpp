/*
 * Carries local UDP datagrams over one relay connection at a time. Run binds the socket and starts
 * two tasks: a pump between the socket and two queues, and a dispatcher that waits on send_ch_ for
 * a datagram, opens a connection and hands both to worker. The worker moves messages between the
 * connection and the queues until either direction ends, and then the dispatcher waits for the
 * next datagram. The queues belong to the visitor and outlast each connection; Close ends
 * everything by cancelling close_ctx_ and closing the socket and queues.
 */
#include "tarnvale-admin-api/common/zel/client/visitor/sudp_visitor.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/client/ctx/spawn.h"
#include "tarnvale-admin-api/common/zel/client/ctx/wait.h"
#include "tarnvale-admin-api/common/zel/client/read_deadline.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/done_signal.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/send_queue.h"
#include "tarnvale-admin-api/common/zel/pkg/nathole/classify.h"
#include "tarnvale-admin-api/common/zel/pkg/proto/udp/udp.h"
#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"

namespace tadmin::common::zel::client::visitor {

namespace asio = boost::asio;
namespace pudp = pkg::proto::udp;
using errors::Fail;

namespace {

constexpr double kIdleSeconds = 60;
// A refusing server would otherwise be asked again for every datagram.
constexpr double kRetryDelaySeconds = 1;

}  // namespace

struct SUDPVisitor::Socket {
  explicit Socket(const asio::any_io_executor& ex) : sock(std::make_shared<asio::ip::udp::socket>(ex)) {}
  std::shared_ptr<asio::ip::udp::socket> sock;
};

// close_ctx_ is a child of the session's context, so Close can cancel this visitor's waits without
// cancelling ctx_ itself.
SUDPVisitor::SUDPVisitor(VisitorContext vc, v1::SUDPVisitorConfig cfg)
    : BaseVisitor(std::move(vc)), cfg_(std::move(cfg)), close_ctx_(ctx_.Child()) {}

SUDPVisitor::~SUDPVisitor() = default;

std::shared_ptr<Visitor> NewVisitorFor(VisitorContext vc, std::shared_ptr<const v1::SUDPVisitorConfig> cfg) {
  return std::make_shared<SUDPVisitor>(std::move(vc), *cfg);
}

errors::Result<void> SUDPVisitor::Run() {
  auto self = shared_from_this();
  const auto addr = pkg::nathole::JoinHostPort(cfg_.BindAddr, cfg_.BindPort);
  auto ep = pkg::util::udp::ParseUDPAddr(addr);
  if (!ep) return Fail(fmt::format("sudp ResolveUDPAddr error: {}", ep.error().What()));
  auto s = std::make_shared<Socket>(ctx_.Executor());
  boost::system::error_code ec;
  s->sock->open(ep->protocol(), ec);
  if (!ec) s->sock->bind(*ep, ec);
  if (ec) return Fail(fmt::format("listen udp port {} error: listen udp {}: bind: {}", addr, addr, ec.message()));
  // Set only after the bind succeeded. A failed Run leaves the socket and both queues null, which
  // is why Close checks them.
  udp_conn_ = s;
  // read_ch_ carries packets from the relay to local senders, send_ch_ those from local senders to
  // the relay.
  read_ch_ = std::make_shared<msg::SendQueue>(ctx_.Executor(), pudp::kQueueSize);
  send_ch_ = std::make_shared<msg::SendQueue>(ctx_.Executor(), pudp::kQueueSize);
  ctx_.Log()->Infof("sudp start to work, listen on {}", addr);
  ctx::Spawn(ctx_.Executor(), ctx_.Log(), "sudp visitor dispatcher", [self] { return self->dispatcher(); });
  // A size of zero or less falls back to 1500; a configured 4000 is used as it is. Longer
  // datagrams are cut to this buffer.
  const std::size_t buf = client_cfg_.UDPPacketSize > 0 ? std::size_t(client_cfg_.UDPPacketSize) : 1500;
  ctx::Spawn(ctx_.Executor(), ctx_.Log(), "sudp visitor pump",
             pudp::ForwardUserConn(s->sock, read_ch_, send_ch_, buf));
  return {};
}

void SUDPVisitor::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Cancelled before the queues are closed, so a dispatcher woken by either finds the context
  // already done and leaves instead of opening another connection.
  close_ctx_.Cancel();
  BaseVisitor::Close();
  if (udp_conn_) {
    boost::system::error_code ignored;
    udp_conn_->sock->close(ignored);
  }
  if (read_ch_) read_ch_->Close();
  if (send_ch_) send_ch_->Close();
}

asio::awaitable<void> SUDPVisitor::dispatcher() {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  while (true) {
    // No connection is opened until a datagram is waiting, so an unused visitor costs the relay
    // nothing.
    auto first = co_await send_ch_->Receive();
    if (!first || close_ctx_.IsDone()) {
      xl->Infof("zelc sudp visitor proxy is closed");
      co_return;
    }
    auto conn = co_await getNewVisitorConn();
    if (!conn) {
      xl->Warnf("newVisitorConn to zels error: {}, try to reconnect", conn.error().What());
      // The datagram that caused the failed attempt is dropped. With three queued and a server
      // that refuses at once, attempts come at about 0, 1 and 2 s. Sleep yields false when the
      // visitor is closed during the wait.
      if (!co_await ctx::Sleep(close_ctx_, ctx_.timing().Seconds(kRetryDelaySeconds))) co_return;
      continue;
    }
    // The datagram already taken from the queue goes along, so that the worker sends it before
    // anything still queued. The dispatcher stays here while the connection lives, which keeps it
    // to one at a time.
    co_await worker(*conn, std::move(*first));
    if (close_ctx_.IsDone()) co_return;
  }
}

asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> SUDPVisitor::getNewVisitorConn() {
  auto opened = co_await OpenVisitorConn(ctx_, *helper_, cfg_);
  if (opened) co_return *opened;
  const auto& e = opened.error();
  switch (e.stage) {
    case VisitorConnStage::kConnect: co_return Fail(fmt::format("zelc connect zels error: {}", e.what));
    case VisitorConnStage::kSend: co_return Fail(fmt::format("zelc send newVisitorConnMsg to zels error: {}", e.what));
    case VisitorConnStage::kRead: co_return Fail(fmt::format("zelc read newVisitorConnRespMsg error: {}", e.what));
    case VisitorConnStage::kRefused: co_return Fail(fmt::format("start new visitor connection error: {}", e.what));
    // This stage is logged here as an error and returned without a prefix, in addition to the
    // dispatcher's warning.
    case VisitorConnStage::kEncrypt: break;
  }
  ctx_.Log()->Errorf("create encryption stream error: {}", e.what);
  co_return Fail(e.what);
}

asio::awaitable<void> SUDPVisitor::worker(std::shared_ptr<net::Conn> conn, msg::Message first) {
  auto self = shared_from_this();
  auto xl = ctx_.Log();
  xl->Debugf("starting sudp proxy worker");
  // Closing the connection doesn't wake a sender that is waiting on the queue, so the reader
  // signals its end through this as well.
  auto conn_done = std::make_shared<msg::DoneSignal>(ctx_.Executor());
  auto read_ch = read_ch_;
  auto send_ch = send_ch_;

  auto reader = [&]() -> asio::awaitable<void> {
    while (true) {
      // The limit is passed anew for each read, so pings also keep the connection open. After 60 s
      // without a message the read fails and the worker ends; the next datagram then opens a new
      // connection.
      auto m = co_await ReadAnyMsgWithDeadline(ctx_, conn, ctx_.timing().Seconds(kIdleSeconds));
      if (!m) {
        xl->Warnf("read from workconn for user udp conn error: {}", m.error().What());
        break;
      }
      if (std::holds_alternative<msg::Ping>(*m)) {
        xl->Debugf("zelc visitor get ping message from zelc");
        continue;
      }
      const auto* p = std::get_if<msg::UDPPacket>(&*m);
      if (!p) continue;
      // p points into *m, so it has to be used before the message is moved into the queue.
      xl->Tracef("zelc visitor get udp packet from workConn: {}", p->Content);
      auto put = co_await read_ch->Send(std::move(*m));
      if (!put) {
        xl->Infof("reader goroutine for udp work connection closed");
        break;
      }
    }
    conn->Close();
    conn_done->Close();
  };

  auto sender = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto write = [&](const msg::Message& m) -> asio::awaitable<bool> {
      if (const auto* p = std::get_if<msg::UDPPacket>(&m)) xl->Tracef("send udp package to workConn: {}", p->Content);
      auto w = co_await msg::WriteMsg(*conn, m);
      if (!w) xl->Warnf("sender goroutine for udp work connection closed: {}", w.error().What());
      co_return bool(w);
    };
    if (co_await write(first)) {
      while (true) {
        auto stop = conn_done->Wait();
        auto next = send_ch->Receive();
        // Waits for whichever comes first. Index 0 means the reader has ended; otherwise the
        // result holds a datagram, or nothing once the visitor's queue is closed.
        auto r = co_await (std::move(stop) || std::move(next));
        if (r.index() == 0) break;
        auto m = std::get<1>(std::move(r));
        if (!m) {
          xl->Infof("sender goroutine for udp work connection closed");
          break;
        }
        if (!co_await write(*m)) break;
      }
    }
    // Makes the reader's pending read fail, so the reader ends as well when the sender stops
    // first.
    conn->Close();
  };

  using namespace asio::experimental::awaitable_operators;
  auto r = reader();
  auto s = sender();
  // Both coroutines use the lambdas and locals of this frame by reference, so the worker must not
  // return before both have finished.
  co_await (std::move(r) && std::move(s));
  xl->Infof("sudp worker is closed");
}

}  // namespace tadmin::common::zel::client::visitor
