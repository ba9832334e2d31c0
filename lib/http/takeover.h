#pragma once
// A handler taking its connection over (Context::TakeOver): the answer head
// goes out, the server's time limits stop and the stream is handed out with
// the bytes read behind the request. Asio-heavy: include it in lib/http's
// .cpp files only.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>

#include <boost/beast/core/flat_buffer.hpp>

#include "lib/http/answer.h"
#include "lib/http/http_date.h"
#include "lib/http/router.h"

namespace tv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A taken-over socket queues as the system does: its new owner (a tunnel, say) paces itself.
inline void Plant(RawConnection& raw, std::shared_ptr<beast::tcp_stream> s) {
  BoundUnsent(s->socket(), 0);
  raw.plain = std::move(s);
}
inline void Plant(RawConnection& raw, std::shared_ptr<RawConnection::TlsStream> s) {
  BoundUnsent(s->next_layer().socket(), 0);
  raw.tls = std::move(s);
}
inline void Plant(RawConnection& raw, std::shared_ptr<StreamIo> s) {
  s->Release();
  raw.stream = s->stream();
}
inline void Plant(RawConnection& raw, std::shared_ptr<StreamTls> s) { raw.stream = std::make_shared<TlsByteStream>(std::move(s)); }

// The handler's view of its connection.
template <class Stream>
class Control final : public ConnectionControl {
 public:
  Control(std::shared_ptr<Stream> stream, beast::flat_buffer& buffer, const Request& req,
          std::chrono::seconds write_timeout)
      : stream_(std::move(stream)), buffer_(buffer), req_(req), write_timeout_(write_timeout) {}

  asio::awaitable<std::expected<std::shared_ptr<RawConnection>, std::string>> TakeOver(
      const Response& answer) override {
    if (taken_) co_return std::unexpected(std::string("connection already taken over"));
    EndWatch();
    auto& tcp = TcpLayer(*stream_);
    if (answer.status != 0) {
      Headers headers = answer.headers;
      if (!headers.Has("Date")) headers.Set("Date", FormatHttpDate(std::time(nullptr)));
      std::string head = HeadText(req_.version, answer.status, headers);
      if (auto ec = co_await Send(*stream_, asio::buffer(head), write_timeout_))
        co_return std::unexpected(ec.message());
    }
    tcp.expires_never();
    taken_ = true;
    auto raw = std::make_shared<RawConnection>();
    Plant(*raw, stream_);
    auto data = buffer_.data();
    raw->buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    raw->remote_addr = req_.remote_addr;
    co_return raw;
  }

  // Plain sockets: the request has been read, so whatever the socket shows
  // now is the client's end (or a pipelined request, which ends the watch).
  std::stop_token WatchClose() override {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (!gone_) {
        gone_ = std::make_shared<std::stop_source>();
        if (buffer_.size() == 0 && !taken_) {
          watching_ = true;
          stream_->socket().async_wait(asio::socket_base::wait_read,
                                       [s = stream_, gone = gone_](const boost::system::error_code& ec) {
                                         if (ec) return;
                                         char b;
                                         const auto n = ::recv(s->socket().native_handle(), &b, 1,
                                                               MSG_PEEK | MSG_DONTWAIT);
                                         if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                                           gone->request_stop();
                                       });
        }
      }
      return gone_->get_token();
    } else {
      return {};
    }
  }
  // Before the answer: the watch ends.
  void EndWatch() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (!watching_) return;
      watching_ = false;
      boost::system::error_code ignored;
      stream_->socket().cancel(ignored);
    }
  }

  bool taken() const { return taken_; }

 private:
  std::shared_ptr<Stream> stream_;
  beast::flat_buffer& buffer_;
  const Request& req_;
  std::chrono::seconds write_timeout_;
  bool taken_ = false;
  std::shared_ptr<std::stop_source> gone_;
  bool watching_ = false;
};

}  // namespace tv::http
