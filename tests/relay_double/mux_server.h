#pragma once
// The relay double's side of the stream multiplexer, written apart from the
// client's library (its own frame encoder and decoder) so that a codec fault
// cannot hide by being the same on both ends. It accepts the streams the
// client opens, answers pings, honours the client's windows and gives back
// credit as its readers take data.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>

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
  // Every frame header the client sent, as "type/flags/id/length".
  const std::vector<std::string>& Seen() const { return seen_; }

  class Stream;

 private:
  friend class Stream;
  boost::asio::awaitable<void> ReadLoop();
  boost::asio::awaitable<std::optional<std::string>> ReadN(std::size_t n);
  boost::asio::awaitable<void> WriteLoop();
  void SendFrame(int type, int flags, std::uint32_t id, std::uint32_t length, std::string_view payload = {});
  void End();

  std::shared_ptr<AsyncStream> conn_;
  boost::asio::steady_timer wake_;  // cancelled on every change
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accept_q_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  std::vector<std::string> seen_;
};

}  // namespace tests::relay_double
