/*
 * Adapts a ByteStream to Asio's stream interface and back: StreamIo runs each read or write as a
 * coroutine on the stream's executor, and TlsByteStream presents a TLS session over a StreamIo as
 * a ByteStream again. A timer closes the stream when a limit passes, and a flag shared with the
 * operations lets them report a timeout rather than a reset. A StreamIo ends its connection when
 * destroyed, unless Release was called first.
 */
#pragma once
// The in-process streams of stream_server.h as Asio streams, so that the
// server's loop serves them as it serves sockets. Asio-heavy: include it in
// lib/http's .cpp files only.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "lib/http/stream_server.h"

namespace tv::http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

// A ByteStream as an Asio stream, with the expiry calls of beast's
// tcp_stream: when a limit passes, the stream is closed and what was pending
// fails with beast's timeout error.
class StreamIo {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = StreamIo;

  explicit StreamIo(std::shared_ptr<ByteStream> s)
      : s_(std::move(s)), timer_(std::make_shared<asio::steady_timer>(s_->GetExecutor())) {}
  // The source is left with null s_ and timer_, which the destructor tests for, so moving a
  // StreamIo into a StreamTls does not close the connection.
  StreamIo(StreamIo&&) = default;
  // The connection ends with its server task, unless a handler took it over.
  ~StreamIo() {
    if (timer_) timer_->cancel();
    if (s_ && !released_) s_->Close();
  }
  void Release() { released_ = true; }

  executor_type get_executor() const { return s_->GetExecutor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const std::shared_ptr<ByteStream>& stream() const { return s_; }
  void close() { s_->Close(); }

  void expires_at(Clock::time_point t) {
    timer_->expires_at(t);
    // Setting a new expiry cancels the wait before it, whose handler then gets an error and
    // returns. The weak pointer keeps a pending limit from holding the stream alive.
    timer_->async_wait([weak = std::weak_ptr<ByteStream>(s_), expired = expired_](boost::system::error_code ec) {
      if (ec) return;
      *expired = true;
      // The flag is set before this Close, so the read or write that it ends finds the flag and
      // reports a timeout.
      if (auto s = weak.lock()) s->Close();
    });
  }
  template <class Rep, class Period>
  void expires_after(std::chrono::duration<Rep, Period> d) {
    expires_at(Clock::now() + d);
  }
  void expires_never() { timer_->cancel(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // The operation holds the stream and the flag, not `this`, so it does not depend on where the
    // StreamIo is moved.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_, expired = expired_](auto handler, asio::mutable_buffer b) {
          // A ReadSome result of 0 means the end of the stream, so an empty read must not get that
          // far. Posting keeps the handler from running inside the initiating call.
          if (b.size() == 0) {
            asio::post(s->GetExecutor(), [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code{}, std::size_t{0});
            });
            return;
          }
          asio::co_spawn(s->GetExecutor(), s->ReadSome(std::span(static_cast<std::byte*>(b.data()), b.size())),
                         [h = std::move(handler), expired](std::exception_ptr e, std::expected<std::size_t, std::string> r) mutable {
                           if (e || !r) return std::move(h)(Failure(*expired), std::size_t{0});
                           if (*r == 0) return std::move(h)(asio::error::eof, std::size_t{0});
                           std::move(h)(boost::system::error_code{}, *r);
                         });
        },
        token, First<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_, expired = expired_](auto handler, asio::const_buffer b) {
          asio::co_spawn(s->GetExecutor(), s->Write(std::span(static_cast<const std::byte*>(b.data()), b.size())),
                         [h = std::move(handler), n = b.size(), expired](std::exception_ptr e,
                                                                         std::expected<void, std::string> r) mutable {
                           if (e || !r) return std::move(h)(Failure(*expired), std::size_t{0});
                           // Write returns no count, so its success is reported as the whole
                           // buffer.
                           std::move(h)(boost::system::error_code{}, n);
                         });
        },
        token, First<asio::const_buffer>(buffers));
  }

 private:
  static boost::system::error_code Failure(bool expired) {
    if (expired) return boost::beast::error::timeout;
    return asio::error::connection_reset;
  }

  // Picks one buffer per call: for sizes 0, 5 and 7 it is the one of 5 bytes, and composed
  // operations such as async_write come back for the 7.
  template <typename Buffer, typename Buffers>
  static Buffer First(const Buffers& buffers) {
    auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  std::shared_ptr<ByteStream> s_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);  // a limit passed: the stream is closed
  bool released_ = false;
};

using StreamTls = ssl::stream<StreamIo>;

// A taken-over TLS session on an in-process stream, as a ByteStream.
class TlsByteStream final : public ByteStream {
 public:
  explicit TlsByteStream(std::shared_ptr<StreamTls> s) : s_(std::move(s)) {}
  asio::any_io_executor GetExecutor() override;
  asio::awaitable<std::expected<std::size_t, std::string>> ReadSome(std::span<std::byte> buf) override;
  asio::awaitable<std::expected<void, std::string>> Write(std::span<const std::byte> buf) override;
  void Close() override;

 private:
  std::shared_ptr<StreamTls> s_;
};

}  // namespace tv::http
