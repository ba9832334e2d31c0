#pragma once
// A request body left on the connection for the handler to read
// (ServerOptions::stream_request_bodies). Asio-heavy: include it in
// lib/http's .cpp files only.
#include <algorithm>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/http/message.h"
#include "lib/http/request_parser.h"

namespace tv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// A request body left on the connection for the handler to read. It reads
// only while the handler runs (the server owns the connection afterwards).
template <class Stream>
class StreamedBody final : public BodyStream {
 public:
  StreamedBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool send_continue)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), send_continue_(send_continue) {}

  asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<std::byte> buf) override {
    if (!stream_) co_return std::unexpected(std::string("http: body read after the handler returned"));
    if (buf.empty()) co_return 0;
    std::string& got = parser_->request().body;
    while (off_ == got.size()) {
      got.clear();
      off_ = 0;
      if (parser_->is_done()) co_return 0;
      if (send_continue_) {
        // The client waits for this before it sends the body.
        send_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(ec.message());
      }
      auto [ec, n] = co_await bhttp::async_read_some(*stream_, *buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(ec == bhttp::error::partial_message ? std::string("unexpected EOF") : ec.message());
    }
    std::size_t n = std::min(buf.size(), got.size() - off_);
    std::memcpy(buf.data(), got.data() + off_, n);
    off_ += n;
    co_return n;
  }

  void Detach() { stream_ = nullptr; }

 private:
  Stream* stream_;
  beast::flat_buffer* buffer_;
  RequestParser* parser_;
  bool send_continue_;
  std::size_t off_ = 0;
};


}  // namespace tv::http
