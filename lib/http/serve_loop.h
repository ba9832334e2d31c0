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

// `Owner` holds the router and the options and is kept alive by the connection.
template <class Owner, class Stream>
asio::awaitable<void> ServeHttp(std::shared_ptr<Owner> self, std::shared_ptr<Stream> stream,
                                std::string remote, bool is_tls, std::string server_name = {}) {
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
  for (;;) {
    auto& tcp = TcpLayer(*stream);
    if (buffer.size() == 0) {
      // A kept-alive connection waits for its next request, holding no
      // buffer of the last one; the first read is small, the parser asks
      // for more when the head is longer.
      buffer.shrink_to_fit();
      Expire(tcp, opt.idle_timeout);
      auto [ec, n] = co_await stream->async_read_some(buffer.prepare(2 * 1024),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    Expire(tcp, opt.read_timeout);
    RequestParser parser(limits);
    auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_await Refuse(*stream, parser.request(), ec, remote);
      co_return;
    }
    const auto head_end = Clock::now();
    std::shared_ptr<StreamedBody<Stream>> streamed;
    if (!parser.is_done() && opt.stream_request_bodies) {
      // The handler reads the body, with no time limit on it.
      tcp.expires_never();
      streamed = std::make_shared<StreamedBody<Stream>>(
          *stream, buffer, parser, HasToken(parser.request().headers.Get("Expect"), "100-continue"));
    } else if (!parser.is_done()) {
      if (HasToken(parser.request().headers.Get("Expect"), "100-continue")) {
        std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(ec, n) = co_await asio::async_write(*stream, asio::buffer(cont),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      std::tie(ec, n) =
          co_await bhttp::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_await Refuse(*stream, parser.request(), ec, remote);
        co_return;
      }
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
    try {
      co_await self->router->Serve(ctx);
    } catch (...) {
      tv::plog::Println(fmt::format("http: handler of {} {} from {} failed: {}", req.method,
                                    req.path, req.remote_addr,
                                    tv::async::Describe(std::current_exception())));
      co_return;
    }
    if (control.taken()) co_return;
    if (streamed) streamed->Detach();
    // A body the handler left unread ends the connection after the answer.
    const bool body_left = streamed && !parser.is_done();
    const bool until_close = res.stream && !res.stream_length && req.version == 10;

    const bool keep = client_keep_alive && !body_left && !until_close &&
                      !HasToken(res.headers.Get("Connection"), "close");
    Finish(req, res, keep);
    if (opt.write_timeout.count() == 0) {
      tcp.expires_never();
    } else {
      tcp.expires_at(head_end + opt.write_timeout);
    }
    ec = co_await WriteAnswer(*stream, req, res);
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
