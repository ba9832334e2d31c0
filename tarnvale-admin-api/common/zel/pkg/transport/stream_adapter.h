/*
 * Asio reads and writes on the adapter become coroutine calls on the wrapped stream, spawned on
 * that stream's own executor, and each result is turned back into the error code and byte count
 * that Asio handlers expect. Both directions pass one buffer per call, picked by First, and
 * translate failures through Code. Closing and the Beast teardown hooks come down to the stream's
 * Close, so nothing is negotiated at this level.
 */
#pragma once
// An AsyncStream seen as an Asio stream, so that Asio's TLS and Beast's
// WebSocket can run over any layer (a WebSocket inside TLS, TLS inside a
// WebSocket). Include only where such a layer is built.
#include <memory>
#include <span>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tadmin::common::zel::pkg::transport {

// Copies share one stream through the shared_ptr, so closing one copy closes it for the others.
// The adapter names itself as its lowest layer, which is as far down as Asio code can reach from
// here.
class StreamAdapter {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = StreamAdapter;

  explicit StreamAdapter(std::shared_ptr<util::stream::AsyncStream> s) : s_(std::move(s)) {}

  executor_type get_executor() const { return s_->GetExecutor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const std::shared_ptr<util::stream::AsyncStream>& stream() const { return s_; }
  void close() { s_->Close(); }
  void close(boost::system::error_code& ec) {
    s_->Close();
    ec = {};
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Only the buffer descriptor is copied; the memory it points to must stay valid until the
    // handler runs.
    auto buf = First<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_](auto handler, boost::asio::mutable_buffer b) {
          auto ex = s->GetExecutor();
          if (b.size() == 0) {
            // Asio's TLS reads nothing to have its handler run as if posted.
            boost::asio::post(ex, [h = std::move(handler)]() mutable {
              std::move(h)(boost::system::error_code{}, std::size_t{0});
            });
            return;
          }
          boost::asio::co_spawn(ex, s->ReadSome(std::span(static_cast<std::byte*>(b.data()), b.size())),
                                [h = std::move(handler)](std::exception_ptr e, util::errors::Result<std::size_t> r) mutable {
                                  if (e || !r) {
                                    // With an exception r can still hold a value, and error() may
                                    // be read only when it does not, hence the empty Error.
                                    std::move(h)(Code(e, r ? util::errors::Error() : r.error()), std::size_t{0});
                                  } else {
                                    std::move(h)(boost::system::error_code{}, *r);
                                  }
                                });
        },
        token, boost::asio::mutable_buffer(buf));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto buf = First<boost::asio::const_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = s_](auto handler, boost::asio::const_buffer b) {
          auto ex = s->GetExecutor();
          // Write gives no count, so success is taken to mean the whole buffer went, and n is
          // reported. With buffers of 0, 5 and 8 bytes one call writes the 5 and reports 5; a
          // composed Asio write then comes back for the 8.
          boost::asio::co_spawn(ex, s->Write(std::span(static_cast<const std::byte*>(b.data()), b.size())),
                                [h = std::move(handler), n = b.size()](std::exception_ptr e, util::errors::Result<void> r) mutable {
                                  if (e || !r) {
                                    std::move(h)(Code(e, r ? util::errors::Error() : r.error()), std::size_t{0});
                                  } else {
                                    std::move(h)(boost::system::error_code{}, n);
                                  }
                                });
        },
        token, boost::asio::const_buffer(buf));
  }

 private:
  // One buffer at a time, as Asio's own sockets do for streams that take
  // one: the first that is not empty.
  template <typename Buffer, typename Buffers>
  static Buffer First(const Buffers& buffers) {
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    // With no bytes in any buffer the result has size 0, which the read side answers without
    // touching the stream.
    return Buffer();
  }

  // A plain end of stream keeps its meaning as eof. Other errors, and exceptions, become
  // connection_reset, so their text is lost to the layer above.
  static boost::system::error_code Code(const std::exception_ptr& e, const util::errors::Error& err) {
    if (!e && err.IsEof()) return boost::asio::error::eof;
    return boost::asio::error::connection_reset;
  }

  std::shared_ptr<util::stream::AsyncStream> s_;
};

// What Beast's WebSocket needs to end its layer underneath.
inline void beast_close_socket(StreamAdapter& s) { s.close(); }

inline void teardown(boost::beast::role_type, StreamAdapter& s, boost::system::error_code& ec) {
  s.close();
  ec = {};
}

template <typename Handler>
void async_teardown(boost::beast::role_type, StreamAdapter& s, Handler&& handler) {
  s.close();
  // Posting keeps the handler from running inside async_teardown itself, which Asio's rules for
  // asynchronous operations forbid.
  boost::asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace tadmin::common::zel::pkg::transport
