#pragma once
// An in-process relay server for tests, on loopback: it accepts control
// connections, reads Login, checks its privilege key, answers as the test
// chooses, then records every frame it receives and sends what a test asks.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/done_signal.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"

namespace tests::relay_double {

namespace msg = tadmin::common::zel::pkg::msg;
namespace errors = tadmin::common::zel::pkg::util::errors;

enum class LoginAnswer {
  kAccept,  // LoginResp with a run id
  kRefuse,  // LoginResp with `refuse_error`, then close
  kSilent,  // no answer; the connection stays open
};

struct Options {
  std::string token;  // the key must be GetAuthKey(token, login timestamp)
  LoginAnswer answer = LoginAnswer::kAccept;
  std::string version = "1.0.0";
  std::string run_id = "relay-double-run";  // a login that brings its own keeps it
  std::string refuse_error = "authorization failed";
  // Raw bytes written right after an accepting LoginResp, in the same
  // stream (where a real server starts its stream cipher).
  std::string after_login;
};

// One accepted control connection.
class Connection {
 public:
  explicit Connection(std::shared_ptr<tadmin::common::zel::pkg::util::stream::AsyncStream> s);

  // The Login it read, once read.
  std::optional<msg::Login> Login() const;
  // Every frame received after Login, in order.
  std::vector<msg::Message> Received() const;
  // Waits for the next frame received after Login (Eof once closed).
  boost::asio::awaitable<errors::Result<msg::Message>> Next();

  boost::asio::awaitable<errors::Result<void>> Send(const msg::Message& m);
  boost::asio::awaitable<errors::Result<void>> SendRaw(std::string bytes);
  void Close();
  bool Closed() const;

 private:
  friend class RelayDouble;
  boost::asio::awaitable<void> Serve(Options opts);

  std::shared_ptr<tadmin::common::zel::pkg::util::stream::AsyncStream> stream_;
  mutable std::mutex mu_;
  std::optional<msg::Login> login_;
  std::vector<msg::Message> received_;
  std::size_t next_ = 0;
  bool closed_ = false;
  std::shared_ptr<msg::DoneSignal> changed_;  // replaced on every new frame
};

class RelayDouble {
 public:
  RelayDouble(boost::asio::any_io_executor ex, Options opts);
  ~RelayDouble();

  std::uint16_t Port() const;
  // Begins accepting; every connection is served on a task of its own.
  void Start();
  void Stop();

  // Waits for the next accepted connection.
  boost::asio::awaitable<std::shared_ptr<Connection>> Accepted();

 private:
  boost::asio::awaitable<void> AcceptLoop();

  boost::asio::any_io_executor ex_;
  Options opts_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::deque<std::shared_ptr<Connection>> pending_;
  std::vector<std::shared_ptr<Connection>> all_;
  std::shared_ptr<msg::DoneSignal> accepted_;
};

}  // namespace tests::relay_double
