#pragma once
// The xtcp visitor: local TCP connections reach another client's xtcp proxy
// peer to peer. One tunnel session (KCP with a multiplexer, or QUIC) on a
// punched UDP path carries every local connection as a stream of its own.
// A connection that finds no session asks for a punching attempt and polls
// every 500 ms, for 20 s at most, or hands itself to the `fallbackTo`
// visitor after `fallbackTimeoutMs`. Attempts run one at a time, at least
// 10 s apart; a request made while one runs is dropped, and the waiting
// connection asks again at its next poll. With `keepTunnelOpen` the visitor
// punches at start and checks the session every `minRetryInterval`
// seconds, failed checks drawing from a bucket of `maxRetriesAnHour`.
#include <chrono>
#include <memory>
#include <optional>

#include "tarnvale-admin-api/common/zel/client/visitor/visitor.h"
#include "tarnvale-admin-api/common/zel/client/visitor/xtcp_session.h"

namespace tv::ratelimit {
class TokenBucket;
}

namespace tadmin::common::zel::client::visitor {

class XTCPVisitor final : public BaseVisitor, public std::enable_shared_from_this<XTCPVisitor> {
 public:
  XTCPVisitor(VisitorContext vc, v1::XTCPVisitorConfig cfg);
  ~XTCPVisitor() override;

  errors::Result<void> Run() override;
  void Close() override;

 private:
  class StartSignal;

  boost::asio::awaitable<void> processTunnelStartEvents();
  boost::asio::awaitable<void> keepTunnelOpenWorker();
  boost::asio::awaitable<void> handleConn(std::shared_ptr<net::Conn> user_conn);
  // A stream of the session, waiting for one as long as allowed; with a
  // deadline the wait also ends there ("context deadline exceeded").
  boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> openTunnel(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  // One try: on failure the session is closed and an attempt requested.
  boost::asio::awaitable<errors::Result<std::shared_ptr<net::Conn>>> getTunnelConn();

  v1::XTCPVisitorConfig cfg_;
  ctx::Context vctx_;  // the visitor's own; cancelled by Close
  std::shared_ptr<TunnelSession> session_;  // made by Run
  std::shared_ptr<StartSignal> startTunnelCh_;
  std::shared_ptr<tv::ratelimit::TokenBucket> retryLimiter_;  // only with keepTunnelOpen and a limit
};

std::shared_ptr<Visitor> NewVisitorFor(VisitorContext vc, std::shared_ptr<const v1::XTCPVisitorConfig> cfg);

}  // namespace tadmin::common::zel::client::visitor
