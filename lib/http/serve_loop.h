#pragma once
// The request loop of one HTTP/1.1 connection, for sockets and in-process
// streams alike: read a request within its limits, run the router, write the
// answer, until the connection ends. Asio-heavy: include it in lib/http's
// .cpp files only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "lib/async/contain.h"
#include "lib/http/answer.h"
#include "lib/http/body_budget.h"
#include "lib/http/connection_table.h"
#include "lib/http/request_parser.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/streamed_body.h"
#include "lib/http/takeover.h"
#include "lib/plog/plog.h"

namespace tv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

// A request body still on the connection, read into the request when the
// router first needs it (Context::ReadBodyWith). Memory grows with what
// arrives; past its own allowance the body takes its share of the server's
// budget before it reads on.
template <class Stream>
class HeldBody {
 public:
  HeldBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, Request& req, BodyBudget& budget,
           std::size_t limit, std::optional<Clock::time_point> deadline, std::chrono::seconds send_timeout)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        req_(req),
        budget_(budget),
        limit_(limit),
        deadline_(deadline),
        send_timeout_(send_timeout) {}

  asio::awaitable<bool> Read() {
    if (HasToken(req_.headers.Get("Expect"), "100-continue")) {
      // The client waits for this before it sends the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if ((error_ = co_await Send(stream_, asio::buffer(kContinue.data(), kContinue.size()), send_timeout_)))
        co_return false;
    }
    auto& tcp = TcpLayer(stream_);
    if (deadline_) {
      tcp.expires_at(*deadline_);
    } else {
      tcp.expires_never();
    }
    std::string& got = parser_.request().body;
    const std::size_t most = parser_.content_length() ? static_cast<std::size_t>(*parser_.content_length()) : limit_;
    while (!parser_.is_done()) {
      if (got.capacity() - got.size() < kReadStep) {
        const std::size_t want = std::min(most, std::max(got.size() + kReadStep, 2 * got.capacity()));
        if (want > BodyBudget::kOwnAllowance && !share_) {
          share_ = budget_.TryTake(most);
          if (!share_) {
            error_ = BodyBudget::Exhausted();
            co_return false;
          }
        }
        got.reserve(want);
      }
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        error_ = ec;
        co_return false;
      }
    }
    req_.body = std::move(got);
    co_return true;
  }

  // Why Read failed.
  const boost::system::error_code& error() const { return error_; }

 private:
  // What one read of the parser may add to the body.
  static constexpr std::size_t kReadStep = 64 << 10;

  Stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  Request& req_;
  BodyBudget& budget_;
  const std::size_t limit_;
  const std::optional<Clock::time_point> deadline_;
  const std::chrono::seconds send_timeout_;
  BodyBudget::Share share_;
  boost::system::error_code error_;
};

// `Owner` holds the router, the options and the body budget and is kept
// alive by the connection. `ticket`, when given, is the connection's place in
// its server's table, idle while it waits for a request after an answer.
template <class Owner, class Stream>
asio::awaitable<void> ServeHttp(std::shared_ptr<Owner> self, std::shared_ptr<Stream> stream,
                                std::string remote, bool is_tls, std::string server_name = {},
                                ConnectionTable::Ticket* ticket = nullptr) {
  const ServerOptions& opt = self->opt;
  RequestLimits limits;
  limits.head = opt.header_limit;
  limits.line = opt.line_limit;
  limits.body = opt.stream_request_bodies ? SIZE_MAX : opt.body_limit;
  if (!opt.stream_request_bodies) {
    limits.body_for = [router = self->router.get()](std::string_view method, std::string_view path) {
      return router->BodyLimitFor(method, path);
    };
  }
  beast::flat_buffer buffer;
  for (bool answered = false;; answered = true) {
    auto& tcp = TcpLayer(*stream);
    if (buffer.size() == 0) {
      // A kept-alive connection waits for its next request, holding no
      // buffer of the last one; the first read is small, the parser asks
      // for more when the head is longer.
      buffer.shrink_to_fit();
      if (ticket && answered) ticket->SetIdle(true);
      Expire(tcp, opt.idle_timeout);
      auto [ec, n] = co_await stream->async_read_some(buffer.prepare(2 * 1024),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    if (ticket) ticket->SetIdle(false);
    Expire(tcp, opt.read_timeout);
    std::optional<Clock::time_point> read_deadline;
    if (opt.read_timeout.count() != 0) read_deadline = Clock::now() + opt.read_timeout;
    RequestParser parser(limits);
    auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await Refuse(*stream, parser.request(), ec, remote);
      co_return;
    }
    std::shared_ptr<StreamedBody<Stream>> streamed;
    if (!parser.is_done() && opt.stream_request_bodies) {
      // The handler reads the body, with no time limit on it.
      tcp.expires_never();
      streamed = std::make_shared<StreamedBody<Stream>>(
          *stream, buffer, parser, HasToken(parser.request().headers.Get("Expect"), "100-continue"));
    }

    const bool client_keep_alive = parser.KeepAlive();
    Request req = std::move(parser.request());
    req.remote_addr = remote;
    req.tls = is_tls;
    req.tls_server_name = server_name;
    if (streamed) {
      req.body_stream = streamed;
      if (auto n = parser.content_length()) req.body_length = *n;
    }
    struct DetachBody {
      StreamedBody<Stream>* body;
      ~DetachBody() {
        if (body) body->Detach();
      }
    } detach{streamed.get()};

    Response res;
    Control<Stream> control(stream, buffer, req, opt.write_timeout);
    Context ctx(req, res, &control);
    std::optional<HeldBody<Stream>> held;
    if (!parser.is_done() && !streamed) {
      const std::size_t limit = limits.body_for(req.method, req.path).value_or(limits.body);
      held.emplace(*stream, buffer, parser, req, *self->body_budget, limit, read_deadline, opt.write_timeout);
      ctx.ReadBodyWith([&held] { return held->Read(); });
    }
    try {
      co_await self->router->Serve(ctx);
    } catch (...) {
      control.EndWatch();
      tv::plog::Println(fmt::format("http: handler of {} {} from {} failed: {}", req.method,
                                    req.path, req.remote_addr,
                                    tv::async::Describe(std::current_exception())));
      co_return;
    }
    control.EndWatch();
    if (control.taken()) co_return;
    if (held && held->error()) {
      co_await Refuse(*stream, req, held->error(), remote);
      co_return;
    }
    if (streamed) streamed->Detach();
    // A body left unread (the handler's, or one a middleware answered
    // before it was needed) ends the connection after the answer.
    const bool body_left = !parser.is_done();
    const bool until_close = res.stream && !res.stream_length && req.version == 10;

    const bool keep = client_keep_alive && !body_left && !until_close &&
                      !HasToken(res.headers.Get("Connection"), "close");
    Finish(req, res, keep);
    ec = co_await WriteAnswer(*stream, req, res, opt.write_timeout);
    if (ec == beast::error::timeout)
      tv::plog::Println(fmt::format("http: the answer to {} {} from {} made no progress for {} s; connection closed",
                                    req.method, req.path, remote, opt.write_timeout.count()));
    try {
      co_await ctx.RunAfterAnswer();
    } catch (...) {
      tv::plog::Println(fmt::format("http: work after the answer to {} {} from {} failed: {}", req.method,
                                    req.path, req.remote_addr,
                                    tv::async::Describe(std::current_exception())));
      co_return;
    }
    if (ec) co_return;
    if (!keep) {
      if (body_left) {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          boost::system::error_code ignored;
          stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
        co_await Drain(*stream);
      }
      co_await Close(*stream);
      co_return;
    }
  }
}

}  // namespace tv::http
