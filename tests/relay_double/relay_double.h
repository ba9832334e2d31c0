#pragma once
// An in-process relay server for tests, on loopback. Each TCP connection
// (or KCP session) passes the layers the test sets (a WebSocket upgrade,
// TLS with the optional first byte, in either order) and then carries
// either one stream or, with `mux`, the streams of a multiplexing session;
// a QUIC connection carries its streams, each one such stream. On every stream
// the first frame says what it is: a Login makes it a control connection
// (checked, answered as the test chooses, then carried through the stream
// cipher keyed with the token), a NewWorkConn a work connection, a
// NewVisitorConn a visitor connection (visitor_broker.cpp). The double
// records what it receives and sends what a test asks.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tarnvale-admin-api/common/zel/pkg/msg/done_signal.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/async_stream.h"
#include "tests/relay_double/strand.h"

namespace boost::asio::ssl {
class context;
}
namespace tadmin::common::zel::pkg::kcp {
class Listener;
}
namespace tadmin::common::zel::pkg::quic {
class Connection;
class Listener;
}

namespace tests::relay_double {

namespace msg = tadmin::common::zel::pkg::msg;
namespace errors = tadmin::common::zel::pkg::util::errors;

class MuxServer;
class NatHoleBroker;

enum class Listen {
  kTcp,
  kKcp,   // KCP sessions on UDP, with the connector's error correction and stream mode
  kQuic,  // QUIC with the application protocol "zel", TLS from `tls` (a random pair without it)
};

enum class LoginAnswer {
  kAccept,  // LoginResp with a run id
  kRefuse,  // LoginResp with `refuse_error`, then close
  kSilent,  // no answer; the connection stays open
  kClose,   // no answer; the connection is closed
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
  // Every accepted login gets a new run id (run_id, "-", its number from 1)
  // even when it brings one.
  bool fresh_run_ids = false;
  std::string refuse_error = "authorization failed";
  // Raw bytes written right after an accepting LoginResp, in the same
  // write (ahead of the cipher's IV when the stream is encrypted).
  std::string after_login;
  std::optional<TlsOptions> tls;  // none: no TLS
  // An upgrade at /~!zel; inside TLS when `tls_outside`, else TLS (if any)
  // runs inside the WebSocket.
  bool websocket = false;
  bool tls_outside = false;
  // The connection carries multiplexed streams.
  bool mux = false;
  // After an accepting LoginResp both directions go through the cipher;
  // off only for clients that never encrypt their control stream.
  bool encrypted = true;
  // Each Ping is answered with a Pong carrying this error text ("": none);
  // unset: Pings are only recorded.
  std::optional<std::string> pong;
  // The answer to each NewProxy: "" accepts it (a public port is bound on
  // loopback, named in RemoteAddr as ":port"), any other text refuses with
  // that text. Unset: every proxy is accepted.
  std::function<std::string(const msg::NewProxy&)> proxy_answer;
  // What each StartWorkConn says of the user, as given; with no source
  // address, the user connection's own addresses.
  std::string user_src_addr;
  std::uint16_t user_src_port = 0;
  std::string user_dst_addr;
  std::uint16_t user_dst_port = 0;
  Listen listen = Listen::kTcp;
  // The address the control listener (TCP, KCP or QUIC) binds.
  std::string listen_ip = "127.0.0.1";
  // The double brokers hole punching between its sessions (see
  // nathole_broker.h); off, those frames are only recorded.
  bool nathole_broker = false;
  // Edits the two answers of a hole-punch exchange before they are sent:
  // the visitor's (role sender) and the proxy client's (role receiver).
  std::function<void(msg::NatHoleResp& visitor, msg::NatHoleResp& client)> nathole_answer;
};

// What one TCP connection, KCP session or QUIC connection showed below the
// streams.
struct TransportInfo {
  bool first_byte = false;  // 0x17 came before the TLS handshake
  std::string ws_target, ws_host, ws_origin;
  std::string error;  // what ended it before any stream
};

// One accepted stream: a control or a work connection. Its tasks run on the
// double's strand; Send and SendRaw write there too, Close and Kill act
// there, from any executor.
class Connection {
 public:
  using Stream = tadmin::common::zel::pkg::util::stream::AsyncStream;
  Connection(std::shared_ptr<Stream> s, std::function<void()> kill, Strand strand);

  // The Login it read, once read.
  std::optional<msg::Login> Login() const;
  // The NewWorkConn it began with, for a work connection.
  std::optional<msg::NewWorkConn> WorkConn() const;
  // The run id the double gave this control connection's login.
  std::string RunID() const;
  // Every frame received after Login, in order (control connections).
  std::vector<msg::Message> Received() const;
  // Waits for the next frame received after Login. Once the connection
  // ended: Eof for a clean close, else what ended it (a failed TLS
  // handshake, a frame that does not decode).
  boost::asio::awaitable<errors::Result<msg::Message>> Next();

  // Through the cipher once the control stream is encrypted.
  boost::asio::awaitable<errors::Result<void>> Send(const msg::Message& m);
  // Always on the stream itself (inside TLS, outside the cipher).
  boost::asio::awaitable<errors::Result<void>> SendRaw(std::string bytes);
  // The stream itself, for the bytes of a work connection after StartWorkConn.
  // Used from one task at a time; a multiplexed one only on the double's
  // executor (RelayDouble::Executor).
  std::shared_ptr<Stream> Raw() const;
  // Closes this stream.
  void Close();
  // Closes the whole connection (TCP, KCP or QUIC), and with it every
  // stream of its session.
  void Kill();
  bool Closed() const;

 private:
  friend class RelayDouble;
  // `sorted` files the connection once its first frame says what it is
  // (or it ended before one).
  boost::asio::awaitable<void> Serve(Options opts, std::function<void(bool work)> sorted,
                                     std::function<std::string(const msg::Login&)> run_id_for);
  void Notify();
  void Finish(errors::Error why);
  boost::asio::awaitable<errors::Result<void>> SendHere(msg::Message m);
  // One writer at a time on the control stream.
  boost::asio::awaitable<errors::Result<void>> Write(const msg::Message& m);
  // The stream frames after the login exchange travel on.
  std::shared_ptr<Stream> Control() const;

  std::shared_ptr<Stream> stream_;
  std::function<void()> kill_;
  Strand strand_;
  // Runs first when set (the transport's layers).
  std::function<boost::asio::awaitable<errors::Result<void>>()> handshake_;
  mutable std::mutex mu_;
  std::shared_ptr<Stream> control_;  // the cipher over stream_, once set up
  errors::Error end_ = errors::Eof();
  std::optional<msg::Login> login_;
  std::optional<msg::NewWorkConn> work_;
  std::vector<msg::Message> received_;
  std::size_t next_ = 0;
  bool ready_ = false;  // the login exchange is over
  bool closed_ = false;
  std::shared_ptr<msg::DoneSignal> changed_;  // replaced on every new frame
  bool writing_ = false;
  std::shared_ptr<msg::DoneSignal> written_;  // replaced after every write
  // Control frames after Login, and the end of the control connection.
  std::function<void(const msg::Message&)> on_frame_;
  std::function<void()> on_end_;
  // A visitor connection's first frame; the stream is the callee's.
  std::function<void(const msg::NewVisitorConn&)> on_visitor_;
  std::string run_id_;
};

// Every task of the double runs on one strand of `ex`, so the client under
// test may run on several I/O threads of the same context. Its awaitables
// may be awaited from any executor; Stop and KillSessions act on the strand
// (posted when called from another of the context's threads).
class RelayDouble {
 public:
  RelayDouble(boost::asio::any_io_executor ex, Options opts);
  ~RelayDouble();

  // The double's strand, for a test task that works on its streams.
  boost::asio::any_io_executor Executor() const { return ex_; }

  // The TCP or UDP port, by `listen`.
  std::uint16_t Port() const;
  // Begins accepting; every connection is served on a task of its own.
  // Fails, accepting nothing, when the TLS options cannot be loaded.
  std::expected<void, std::string> Start();
  // Stops accepting and closes every connection.
  void Stop();
  // Closes every TCP connection (every session) but keeps accepting.
  void KillSessions();

  // Waits for the next control connection (or one that ended before its
  // first frame).
  boost::asio::awaitable<std::shared_ptr<Connection>> Accepted();
  // Waits for the next work connection.
  boost::asio::awaitable<std::shared_ptr<Connection>> AcceptedWork();

  // Every Login read, in order, over all connections.
  std::vector<msg::Login> Logins() const;
  std::vector<TransportInfo> Transports() const;
  // Connections (TCP, KCP or QUIC) accepted so far.
  int ConnectionCount() const;
  // "NewProxy <name>" and "CloseProxy <name>" for each such frame, in the
  // order received, over all sessions.
  std::vector<std::string> ProxyFrames() const;
  // Waits until the named proxy has a public port.
  boost::asio::awaitable<std::uint16_t> PublicPort(std::string name);
  // Every NewVisitorConn read, in order.
  std::vector<msg::NewVisitorConn> VisitorConns() const;

  // A udp proxy (udp_proxy.cpp) gets a public UDP port and at once a work
  // connection; datagrams to the port travel on it as UDPPackets naming the
  // user, and packets from the client go to the user they name. When the
  // client ends the work connection the double asks for the next one.
  // Waits until the named udp proxy has its port.
  boost::asio::awaitable<std::uint16_t> PublicUdpPort(std::string name);
  // Puts a frame on the udp proxy's current work connection; false when it
  // has none.
  bool SendOnUdpWork(const std::string& name, const msg::Message& m);
  // How many work connections the udp proxy has been given.
  int UdpWorkConns(const std::string& name) const;
  // Every NatHoleReport received, in order.
  std::vector<msg::NatHoleReport> NatHoleReports() const;
  // Every NatHoleVisitor received (pre-checks and requests), in order.
  std::vector<msg::NatHoleVisitor> NatHoleVisitors() const;

 private:
  friend class NatHoleBroker;
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> KcpAcceptLoop();
  boost::asio::awaitable<void> QuicAcceptLoop();
  std::size_t NewTransport();
  boost::asio::awaitable<void> ServeTransport(std::shared_ptr<Connection::Stream> raw, std::size_t index);
  boost::asio::awaitable<void> ServeQuic(std::shared_ptr<tadmin::common::zel::pkg::quic::Connection> conn);
  void Serve(std::shared_ptr<Connection> c);
  boost::asio::awaitable<errors::Result<std::shared_ptr<Connection::Stream>>> Layers(
      std::shared_ptr<Connection::Stream> s, std::size_t index);
  boost::asio::awaitable<errors::Result<std::shared_ptr<Connection::Stream>>> TlsLayer(
      std::shared_ptr<Connection::Stream> s, std::size_t index);
  boost::asio::awaitable<errors::Result<std::shared_ptr<Connection::Stream>>> WebSocketLayer(
      std::shared_ptr<Connection::Stream> s, std::size_t index);
  void SetInfo(std::size_t index, const std::function<void(TransportInfo&)>& f);
  void Sorted(std::shared_ptr<Connection> c, bool work);
  std::string RunIdFor(const msg::Login& login);
  boost::asio::awaitable<std::shared_ptr<Connection>> Take(std::deque<std::shared_ptr<Connection>>& q);
  void OnControlFrame(const std::shared_ptr<Connection>& control, const msg::Message& m);
  void OnControlEnd(const Connection* control);
  void Unbind(const std::string& name);
  boost::asio::awaitable<void> AcceptUsers(std::shared_ptr<boost::asio::ip::tcp::acceptor> a, std::string name);
  boost::asio::awaitable<void> ServeUser(boost::asio::ip::tcp::socket user, std::string name);
  // visitor_broker.cpp: a visitor connection to a secret proxy, checked
  // against its secret key and spliced to a work connection of its owner.
  void OnVisitorConn(std::shared_ptr<Connection> visitor, const msg::NewVisitorConn& m);
  boost::asio::awaitable<void> ServeVisitor(std::shared_ptr<Connection> visitor, msg::NewVisitorConn m);
  struct UdpPublished;
  void PublishUdp(const std::shared_ptr<Connection>& control, const msg::NewProxy& np, msg::NewProxyResp& resp);
  void UnbindUdp(const std::string& name);
  void UnbindUdpOf(const Connection* control);
  boost::asio::awaitable<void> ServeUdp(std::string name, std::shared_ptr<UdpPublished> p);
  boost::asio::awaitable<void> UdpFromUsers(std::shared_ptr<UdpPublished> p);
  std::map<std::string, std::shared_ptr<UdpPublished>> udp_published_;

  // A work connection of the session `control`, asked for and started for
  // `proxy`; nothing when the session ended first.
  boost::asio::awaitable<std::shared_ptr<Connection>> OwnerWorkConn(std::shared_ptr<Connection> control,
                                                                    std::string proxy);

  // A proxy the double accepted: its public port and the session it came on.
  struct Published {
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::weak_ptr<Connection> control;
    const Connection* owner = nullptr;
    msg::NewProxy request;
  };
  std::map<std::string, Published> published_;
  std::vector<std::string> proxy_frames_;

  void StopHere();
  void KillSessionsHere();

  Strand strand_;
  boost::asio::any_io_executor ex_;  // strand_'s
  Options opts_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<tadmin::common::zel::pkg::kcp::Listener> kcp_;
  std::shared_ptr<boost::asio::ip::udp::socket> quic_sock_;  // until Start hands it to quic_
  std::shared_ptr<tadmin::common::zel::pkg::quic::Listener> quic_;
  std::uint16_t udp_port_ = 0;
  std::string listen_error_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Connection>> pending_;
  std::deque<std::shared_ptr<Connection>> pending_work_;
  std::vector<std::shared_ptr<Connection>> all_;
  std::vector<std::shared_ptr<Connection::Stream>> transports_;
  std::vector<std::shared_ptr<MuxServer>> sessions_;
  std::vector<std::shared_ptr<tadmin::common::zel::pkg::quic::Connection>> quic_conns_;
  std::vector<TransportInfo> infos_;
  std::vector<msg::Login> logins_;
  std::vector<msg::NewVisitorConn> visitor_conns_;
  int accepted_logins_ = 0;
  bool stopped_ = false;
  std::shared_ptr<msg::DoneSignal> accepted_;
  std::unique_ptr<NatHoleBroker> broker_;
};

}  // namespace tests::relay_double
