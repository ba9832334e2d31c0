#pragma once
// Many streams over one connection. Either end may open streams (the
// client with odd ids, the server with even ones); each stream has its own
// flow control window in both directions, starting at 256 KiB and growing
// up to MaxStreamWindowSize while its reader keeps up.
//
// All state of a session lives on its connection's executor (a strand or a
// one-thread io_context): open, accept, read and write from coroutines on
// Session::GetExecutor(). Close may be called from anywhere.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/yamux/frame.h"

namespace tadmin::common::zel::pkg::yamux {

namespace errors = util::errors;
using util::stream::AsyncStream;
using Duration = std::chrono::steady_clock::duration;

struct Config {
  // Streams the peer opened that wait for AcceptStream; more are reset.
  // Also the number of our own streams that may wait for the peer's ACK.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  Duration KeepAliveInterval = std::chrono::seconds(30);
  // A write of the connection (and a ping's answer) that takes longer ends
  // the session.
  Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  std::uint32_t MaxStreamWindowSize = kInitialStreamWindow;
  // After Close, how long a stream waits for the peer's FIN before it is reset.
  Duration StreamCloseTimeout = std::chrono::minutes(5);
  // How long an opened stream waits for the peer's ACK before the session ends.
  Duration StreamOpenTimeout = std::chrono::seconds(75);
};

inline constexpr std::string_view kErrSessionShutdown = "session shutdown";
inline constexpr std::string_view kErrStreamClosed = "stream closed";
inline constexpr std::string_view kErrStreamReset = "stream reset";
inline constexpr std::string_view kErrRemoteGoAway = "remote end is not accepting connections";
inline constexpr std::string_view kErrStreamsExhausted = "streams exhausted";
inline constexpr std::string_view kErrKeepAliveTimeout = "keepalive timeout";
inline constexpr std::string_view kErrConnectionWriteTimeout = "connection write timeout";
inline constexpr std::string_view kErrPingTimeout = "i/o deadline reached";
inline constexpr std::string_view kErrStreamOpenTimeout = "stream open timeout";
inline constexpr std::string_view kErrInvalidVersion = "invalid protocol version";
inline constexpr std::string_view kErrInvalidMsgType = "invalid msg type";
inline constexpr std::string_view kErrRecvWindowExceeded = "recv window exceeded";
inline constexpr std::string_view kErrDuplicateStream = "duplicate stream initiated";
inline constexpr std::string_view kErrRemoteProtocolError = "remote sent go away: protocol error";
inline constexpr std::string_view kErrRemoteInternalError = "remote sent go away: internal error";

// "invalid config: ..." for a backlog, keep-alive interval or window that
// cannot work.
errors::Result<void> VerifyConfig(const Config& cfg);

// ReadSome gives the peer's data, then Eof once the peer closed its half.
// Write waits while the peer's window is used up. Close sends FIN and ends
// reads too; the stream is gone once the peer's FIN has also come (or it is
// reset after StreamCloseTimeout).
class Stream : public AsyncStream {
 public:
  virtual std::uint32_t StreamID() const = 0;
  // Sends FIN but keeps reading until the peer's FIN.
  virtual void CloseWrite() = 0;
};

class Session {
 public:
  virtual ~Session() = default;

  virtual boost::asio::any_io_executor GetExecutor() const = 0;
  // A new stream; the peer learns of it at once (SYN), before any data.
  virtual boost::asio::awaitable<errors::Result<std::shared_ptr<Stream>>> OpenStream() = 0;
  // The next stream the peer opened, acknowledged on the way out.
  virtual boost::asio::awaitable<errors::Result<std::shared_ptr<Stream>>> AcceptStream() = 0;
  // The round trip of one ping, or kErrPingTimeout after ConnectionWriteTimeout.
  virtual boost::asio::awaitable<errors::Result<Duration>> Ping() = 0;
  // Asks the peer to open no more streams; streams the peer opens later
  // are reset. Existing streams go on.
  virtual void GoAway() = 0;
  // Ends every stream and closes the connection; from any thread, repeatable.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Returns once the session has ended.
  virtual boost::asio::awaitable<void> Wait() = 0;
  // Why it ended: kErrSessionShutdown after Close, else the connection's
  // error or the protocol fault.
  virtual errors::Error CloseReason() const = 0;
  virtual std::size_t NumStreams() const = 0;
};

// The session owns the connection and closes it when it ends.
errors::Result<std::shared_ptr<Session>> Client(std::shared_ptr<AsyncStream> conn, const Config& cfg);
errors::Result<std::shared_ptr<Session>> Server(std::shared_ptr<AsyncStream> conn, const Config& cfg);

}  // namespace tadmin::common::zel::pkg::yamux
