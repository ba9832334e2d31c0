#pragma once
// The relay double's side of the stream multiplexer, written apart from the
// client's library (its own frame encoder and decoder) so that a codec fault
// cannot hide by being the same on both ends. It accepts the streams the
// client opens, answers pings, honours the client's windows and gives back
// credit as its readers take data, growing each stream's window while its
// reader keeps up. Frames go out in batches; memory is reused across them.
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tests::relay_double {

namespace errors = tadmin::common::zel::pkg::util::errors;
using tadmin::common::zel::pkg::util::stream::AsyncStream;

class MuxServer : public std::enable_shared_from_this<MuxServer> {
 public:
  explicit MuxServer(std::shared_ptr<AsyncStream> conn);
  void Start();
  // The next stream the client opened, or nullptr once the session ended.
  boost::asio::awaitable<std::shared_ptr<AsyncStream>> Accept();
  void Close();
  bool Closed() const { return closed_; }

  class Stream;

 private:
  friend class Stream;
  boost::asio::awaitable<void> ReadLoop();
  // At least n unparsed bytes in the read buffer; false once the connection ended.
  boost::asio::awaitable<bool> Fill(std::size_t n);
  boost::asio::awaitable<void> WriteLoop();
  void SendFrame(int type, int flags, std::uint32_t id, std::uint32_t length, std::span<const std::byte> payload = {});
  void Forget(std::uint32_t id);
  void End();

  std::shared_ptr<AsyncStream> conn_;
  boost::asio::steady_timer write_wake_;   // frames queued, or the end
  boost::asio::steady_timer drained_;      // a batch went out, or the end
  boost::asio::steady_timer accept_wake_;  // a stream opened, or the end
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accept_q_;
  std::vector<std::byte> out_;    // frames waiting for the writer
  std::vector<std::byte> batch_;  // the frames being written
  std::vector<std::byte> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  bool closed_ = false;
};

}  // namespace tests::relay_double
