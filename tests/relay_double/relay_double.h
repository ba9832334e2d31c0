#pragma once
// An in-process relay server for tests, on loopback: it accepts control
// connections (plain TCP or TLS), reads Login, checks its privilege key,
// answers as the test chooses, then, as the real server does, carries every
// later frame through the stream cipher keyed with its token, records what
// it receives and sends what a test asks.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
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

namespace boost::asio::ssl {
class context;
}

namespace tests::relay_double {

namespace msg = tadmin::common::zel::pkg::msg;
namespace errors = tadmin::common::zel::pkg::util::errors;

enum class LoginAnswer {
  kAccept,  // LoginResp with a run id
  kRefuse,  // LoginResp with `refuse_error`, then close
  kSilent,  // no answer; the connection stays open
};

struct TlsOptions {
  // Without both files the double makes a new random pair.
  std::string cert_file;
  std::string key_file;
  // With a CA file every client must present a certificate it signed.
  std::string ca_file;
};

struct Options {
  // The key must be GetAuthKey(token, login timestamp); the token is also
  // the cipher key of the control stream.
  std::string token;
  LoginAnswer answer = LoginAnswer::kAccept;
  std::string version = "1.0.0";
  std::string run_id = "relay-double-run";  // a login that brings its own keeps it
  std::string refuse_error = "authorization failed";
  // Raw bytes written right after an accepting LoginResp, in the same
  // write (ahead of the cipher's IV when the stream is encrypted).
  std::string after_login;
  std::optional<TlsOptions> tls;  // none: plain TCP
  // After an accepting LoginResp both directions go through the cipher;
  // off only for clients that never encrypt their control stream.
  bool encrypted = true;
};

// One accepted control connection.
class Connection {
 public:
  explicit Connection(std::shared_ptr<tadmin::common::zel::pkg::util::stream::AsyncStream> s);

  // The Login it read, once read.
  std::optional<msg::Login> Login() const;
  // Every frame received after Login, in order.
  std::vector<msg::Message> Received() const;
  // Waits for the next frame received after Login. Once the connection
  // ended: Eof for a clean close, else what ended it (a failed TLS
  // handshake, a frame that does not decode).
  boost::asio::awaitable<errors::Result<msg::Message>> Next();

  // Through the cipher once the control stream is encrypted.
  boost::asio::awaitable<errors::Result<void>> Send(const msg::Message& m);
  // Always on the connection itself (inside TLS, outside the cipher).
  boost::asio::awaitable<errors::Result<void>> SendRaw(std::string bytes);
  void Close();
  bool Closed() const;

 private:
  friend class RelayDouble;
  using Stream = tadmin::common::zel::pkg::util::stream::AsyncStream;
  boost::asio::awaitable<void> Serve(Options opts);
  // The stream frames after the login exchange travel on.
  std::shared_ptr<Stream> Control() const;

  std::shared_ptr<Stream> stream_;
  // Runs first when set (the TLS handshake).
  std::function<boost::asio::awaitable<errors::Result<void>>()> handshake_;
  mutable std::mutex mu_;
  std::shared_ptr<Stream> control_;  // the cipher over stream_, once set up
  errors::Error end_ = errors::Eof();
  std::optional<msg::Login> login_;
  std::vector<msg::Message> received_;
  std::size_t next_ = 0;
  bool ready_ = false;  // the login exchange is over
  bool closed_ = false;
  std::shared_ptr<msg::DoneSignal> changed_;  // replaced on every new frame
};

class RelayDouble {
 public:
  RelayDouble(boost::asio::any_io_executor ex, Options opts);
  ~RelayDouble();

  std::uint16_t Port() const;
  // Begins accepting; every connection is served on a task of its own.
  // Fails, accepting nothing, when the TLS options cannot be loaded.
  std::expected<void, std::string> Start();
  void Stop();

  // Waits for the next accepted connection.
  boost::asio::awaitable<std::shared_ptr<Connection>> Accepted();

 private:
  boost::asio::awaitable<void> AcceptLoop();

  boost::asio::any_io_executor ex_;
  Options opts_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::deque<std::shared_ptr<Connection>> pending_;
  std::vector<std::shared_ptr<Connection>> all_;
  std::shared_ptr<msg::DoneSignal> accepted_;
};

}  // namespace tests::relay_double
