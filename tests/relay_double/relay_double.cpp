/*
 * Plays the relay server for tests: it accepts TCP, KCP or QUIC, takes off the TLS, WebSocket and
 * multiplexer layers and wraps each resulting stream in a Connection. Connection::Serve reads the
 * first frame to tell control, work and visitor streams apart, answers a login, then records
 * control frames and passes them to OnControlFrame. A published TCP proxy gets a public listener,
 * and its users are spliced onto work connections from pending_work_. Waiting code takes a
 * DoneSignal under the lock; a change swaps in a new signal and closes the old one, and the woken
 * waiter checks its condition again.
 */
#include "tests/relay_double/relay_double.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tarnvale-admin-api/common/zel/pkg/kcp/session.h"
#include "tarnvale-admin-api/common/zel/pkg/msg/ctl.h"
#include "tarnvale-admin-api/common/zel/pkg/quic/quic.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/asio_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/batched_tls_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/snappy_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ssl_context.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/stream_adapter.h"
#include "tarnvale-admin-api/common/zel/pkg/util/stream/tcp_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/util/util/auth_key.h"
#include "tests/relay_double/mux_server.h"
#include "tests/relay_double/nathole_broker.h"

namespace tests::relay_double {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace transport = tadmin::common::zel::pkg::transport;
namespace kcp = tadmin::common::zel::pkg::kcp;
namespace quic = tadmin::common::zel::pkg::quic;
using udp = asio::ip::udp;
using tadmin::common::zel::pkg::util::stream::AsyncStream;
using tadmin::common::zel::pkg::util::stream::TcpStream;
using tcp = asio::ip::tcp;

namespace {

// A stream that gives `prefix` before the bytes of the stream under it.
// The server end of the WebSocket layer: one binary message per write.
class WsServerStream final : public AsyncStream {
 public:
  explicit WsServerStream(std::shared_ptr<AsyncStream> s) : s_(s), ws_(transport::StreamAdapter(s)) {
    ws_.binary(true);
    // Zero lifts Beast's limit on the size of an incoming message.
    ws_.read_message_max(0);
  }
  beast::websocket::stream<transport::StreamAdapter>& ws() { return ws_; }
  asio::any_io_executor GetExecutor() override { return s_->GetExecutor(); }
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    while (true) {
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
      // Bytes that were read are returned even if an error came with them. An empty message gives
      // neither bytes nor an error, so the loop reads on instead of returning zero.
      if (n > 0) co_return n;
      if (ec == beast::websocket::error::closed || ec == asio::error::eof) co_return errors::Fail(errors::Eof());
      if (ec) co_return errors::Fail(ec.message());
    }
  }
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return errors::Fail(ec.message());
    co_return errors::Result<void>{};
  }
  // Closes the stream below directly, with no WebSocket close handshake.
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<AsyncStream> s_;
  beast::websocket::stream<transport::StreamAdapter> ws_;
};

// Awaits `a` on `strand`; the caller resumes on its own executor.
template <class T>
asio::awaitable<T> OnStrand(const asio::any_io_executor& strand, asio::awaitable<T> a) {
  co_return co_await asio::co_spawn(strand, std::move(a), asio::use_awaitable);
}

}  // namespace

Connection::Connection(std::shared_ptr<Stream> s, std::function<void()> kill, Strand strand)
    : stream_(std::move(s)),
      kill_(std::move(kill)),
      strand_(std::move(strand)),
      changed_(std::make_shared<msg::DoneSignal>(stream_->GetExecutor())),
      written_(std::make_shared<msg::DoneSignal>(stream_->GetExecutor())) {}

// Sends one frame at a time. A mutex cannot be held over the co_await, so writing_ marks the turn
// as taken and written_ tells the others when it is free.
asio::awaitable<errors::Result<void>> Connection::Write(const msg::Message& m) {
  while (true) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      if (!writing_) {
        writing_ = true;
        break;
      }
      // Taken under the same lock that saw writing_ set, so a writer that finishes before the wait
      // begins has closed this very signal and the wake-up is not lost.
      wait = written_;
    }
    co_await wait->Wait();
  }
  auto control = Control();
  auto r = co_await msg::WriteMsg(*control, m);
  std::shared_ptr<msg::DoneSignal> old;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    old = std::exchange(written_, std::make_shared<msg::DoneSignal>(stream_->GetExecutor()));
  }
  // Wakes all the waiters; the first to find writing_ clear takes the turn and the rest wait on
  // the new signal. Waiting frames therefore have no fixed order among themselves.
  old->Close();
  co_return r;
}

std::optional<msg::Login> Connection::Login() const {
  std::lock_guard lock(mu_);
  return login_;
}

std::optional<msg::NewWorkConn> Connection::WorkConn() const {
  std::lock_guard lock(mu_);
  return work_;
}

std::string Connection::RunID() const {
  std::lock_guard lock(mu_);
  return run_id_;
}

std::vector<msg::Message> Connection::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool Connection::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// The cipher stream once Serve has installed it, and the plain stream until then.
std::shared_ptr<AsyncStream> Connection::Control() const {
  std::lock_guard lock(mu_);
  return control_ ? control_ : stream_;
}

// Gives out received frames in order through the cursor next_ and leaves them in received_. Frames
// come before the end: with three received and next_ at 1, a closed connection still yields the
// second and third, and only then the error in end_.
asio::awaitable<errors::Result<msg::Message>> Connection::Next() {
  while (true) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      if (next_ < received_.size()) co_return received_[next_++];
      if (closed_) co_return errors::Fail(end_);
      wait = changed_;
    }
    co_await wait->Wait();
  }
}

// Runs the write on the strand, whatever executor the caller is on. The lambda captures nothing
// and takes its state as parameters, because those live in the coroutine's frame while captures
// would die with the temporary lambda.
asio::awaitable<errors::Result<void>> Connection::Send(const msg::Message& m) {
  // The frame is copied: the caller's may be gone once the strand runs this.
  co_return co_await OnStrand(strand_.Executor(), [](Connection* self, msg::Message m) -> asio::awaitable<errors::Result<void>> {
    co_return co_await self->SendHere(std::move(m));
  }(this, m));
}

asio::awaitable<errors::Result<void>> Connection::SendHere(msg::Message m) {
  // Waits for the login exchange, so that a frame sent early neither
  // overtakes LoginResp nor misses the cipher.
  while (true) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      // A closed connection ends the wait too, or a frame for a login that failed would wait
      // forever. The write below then reports what the stream says.
      if (ready_ || closed_) break;
      wait = changed_;
    }
    co_await wait->Wait();
  }
  co_return co_await Write(m);
}

// Puts the bytes on the stream as they are: no framing, no cipher, no wait for the login and no
// turn taken in Write.
asio::awaitable<errors::Result<void>> Connection::SendRaw(std::string bytes) {
  auto s = Raw();
  co_return co_await OnStrand(strand_.Executor(), [](std::shared_ptr<Stream> s, std::string bytes) -> asio::awaitable<errors::Result<void>> {
    co_return co_await s->Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  }(s, std::move(bytes)));
}

void Connection::Close() {
  // Captures the stream and not the Connection, so the closure may run after the Connection is
  // gone.
  strand_.Run([s = Raw()] { s->Close(); });
}

void Connection::Kill() {
  // Unlike Close, this first runs kill, which ends the transport below. With the multiplexer or
  // QUIC that takes down every other stream on the same transport.
  strand_.Run([s = Raw(), kill = kill_] {
    if (kill) kill();
    s->Close();
  });
}

std::shared_ptr<AsyncStream> Connection::Raw() const {
  std::lock_guard lock(mu_);
  return stream_;
}

void Connection::Notify() {
  // Wake the waiters of Next and give later ones a fresh signal.
  std::shared_ptr<msg::DoneSignal> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(changed_, std::make_shared<msg::DoneSignal>(stream_->GetExecutor()));
  }
  old->Close();
}

// Sets the flag and the reason under one lock, so that Next cannot see the end without its error.
// Notify takes mu_ itself and so has to run after the block.
void Connection::Finish(errors::Error why) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    end_ = std::move(why);
  }
  Notify();
}

// Runs one stream from its handshake to its end. `sorted` is called once, for a work connection, a
// login or a failed start, and puts the connection in the queue that tests take from; a visitor
// stream goes to on_visitor_ instead.
asio::awaitable<void> Connection::Serve(Options opts, std::function<void(bool work)> sorted,
                                        std::function<std::string(const msg::Login&)> run_id_for) {
  // The caller keeps this connection alive in the double's list.
  if (handshake_) {
    auto shaken = co_await handshake_();
    if (!shaken) {
      stream_->Close();
      // Finish comes before sorted, so that whoever takes the connection from the queue already
      // finds it closed, with the reason.
      Finish(shaken.error());
      sorted(false);
      co_return;
    }
  }

  auto frame = co_await msg::ReadFrame(*stream_);
  errors::Result<msg::Message> first = frame ? msg::DecodeFrame(*frame) : errors::Result<msg::Message>(std::unexpected(frame.error()));
  if (!first) {
    stream_->Close();
    Finish(first.error());
    sorted(false);
    co_return;
  }
  if (auto* w = std::get_if<msg::NewWorkConn>(&*first)) {
    {
      std::lock_guard lock(mu_);
      work_ = *w;
      ready_ = true;
    }
    sorted(true);
    Notify();
    co_return;  // the test talks on the stream itself from here on
  }
  // Without a visitor hook the frame falls through and is turned down below as a wrong first
  // frame.
  if (auto* v = std::get_if<msg::NewVisitorConn>(&*first); v && on_visitor_) {
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    on_visitor_(*v);
    co_return;
  }
  auto* login_msg = std::get_if<msg::Login>(&*first);
  if (!login_msg) {
    stream_->Close();
    Finish(errors::Error("first frame is neither Login nor NewWorkConn"));
    sorted(false);
    co_return;
  }
  msg::Login login = *login_msg;
  {
    std::lock_guard lock(mu_);
    login_ = login;
  }
  // login_ has to be set by now, as Sorted copies it into logins_. The connection is queued before
  // the answer is chosen, so tests also see logins that are then refused or dropped.
  sorted(false);
  Notify();

  bool key_ok = login.PrivilegeKey == tadmin::common::zel::pkg::util::util::GetAuthKey(opts.token, login.Timestamp);
  if (opts.answer == LoginAnswer::kClose) {
    stream_->Close();
    Finish(errors::Eof());
    co_return;
  }
  // A wrong key is refused whatever the chosen answer, except kClose, which was handled above.
  // When the key is right, the refusal carries the configured error text.
  if (opts.answer == LoginAnswer::kRefuse || !key_ok) {
    // Named first: g++ 12 mishandles temporaries of ?: inside co_await.
    msg::Message refusal = msg::LoginResp{opts.version, "", key_ok ? opts.refuse_error : std::string("authorization failed")};
    co_await msg::WriteMsg(*stream_, refusal);
    stream_->Close();
    Finish(errors::Eof());
    co_return;
  }
  // With an answer other than these three, nothing is sent and the loop below reads the plain
  // stream.
  if (opts.answer == LoginAnswer::kAccept) {
    auto run_id = run_id_for(login);
    {
      std::lock_guard lock(mu_);
      run_id_ = run_id;
    }
    auto frame_out = msg::Pack(msg::LoginResp{opts.version, run_id, ""});
    // One buffer and one write, so that the extra bytes can reach the client in the same read as
    // LoginResp. They go out before the cipher exists and are not encrypted.
    std::string bytes = *frame_out + opts.after_login;
    auto sent = co_await stream_->Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (sent && opts.encrypted) {
      auto cipher = transport::NewCryptoReadWriter(*stream_, opts.token);
      if (!cipher) {
        stream_->Close();
        Finish(cipher.error());
        co_return;
      }
      std::shared_ptr<AsyncStream> control = std::move(*cipher);
      // An empty write sends the IV now, right behind LoginResp: a client
      // that reads past its LoginResp frame loses it.
      std::span<const std::byte> nothing;
      sent = co_await control->Write(nothing);
      std::lock_guard lock(mu_);
      // Installed before ready_ is set, so that frames held back in SendHere go out through the
      // cipher.
      control_ = std::move(control);
    }
    if (!sent) {
      stream_->Close();
      Finish(sent.error());
      co_return;
    }
  }
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  Notify();

  auto control = Control();
  while (true) {
    auto m = co_await msg::ReadMsg(*control);
    if (!m) {
      // A frame that does not decode ends the session, as on the real server.
      stream_->Close();
      Finish(m.error());
      // Only the read loop reports an end this way, since proxies are announced in frames read
      // here; the earlier exits have none to unbind.
      if (on_end_) on_end_();
      co_return;
    }
    bool ping = std::holds_alternative<msg::Ping>(*m);
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(*m));
    }
    // The hook runs before Notify, so a test asleep in Next wakes after a NewProxy or CloseProxy
    // frame has been acted on.
    if (on_frame_) on_frame_(received_.back());
    Notify();
    // With no pong configured the ping is still recorded but gets no answer, which lets a test
    // watch the client's timeout. Write serves here instead of Send, as the login is over and this
    // already runs on the strand.
    if (ping && opts.pong) {
      msg::Message pong = msg::Pong{*opts.pong};
      co_await Write(pong);
    }
  }
}

// Binds the port here and not in Start, so that Port is known beforehand; port 0 lets the system
// choose. A failed KCP listen is kept in listen_error_ for Start to return. The TCP acceptor is
// bound in every mode, but Port names it only for kTcp.
RelayDouble::RelayDouble(asio::any_io_executor ex, Options opts)
    : strand_(ex),
      ex_(strand_.Executor()),
      opts_(std::move(opts)),
      acceptor_(ex_, {asio::ip::make_address(opts_.listen_ip), 0}),
      accepted_(std::make_shared<msg::DoneSignal>(ex_)),
      broker_(std::make_unique<NatHoleBroker>(*this)) {
  const udp::endpoint loopback(asio::ip::make_address(opts_.listen_ip), 0);
  if (opts_.listen == Listen::kKcp) {
    // The shard counts and stream mode the connector's KCP dial uses.
    auto l = kcp::Listener::Listen(ex_, loopback, kcp::Config{});
    if (l) {
      kcp_ = *l;
      udp_port_ = kcp_->LocalEndpoint().port();
    } else {
      listen_error_ = l.error().What();
    }
  } else if (opts_.listen == Listen::kQuic) {
    // Only the socket is made here. The QUIC listener also needs a TLS configuration, which can
    // fail to load, so Start builds it on this socket.
    quic_sock_ = std::make_shared<udp::socket>(ex_, loopback);
    udp_port_ = quic_sock_->local_endpoint().port();
  }
}

// Its tasks are gone or no longer run when the double is destroyed.
RelayDouble::~RelayDouble() { StopHere(); }

std::uint16_t RelayDouble::Port() const {
  return opts_.listen == Listen::kTcp ? acceptor_.local_endpoint().port() : udp_port_;
}

std::expected<void, std::string> RelayDouble::Start() {
  if (!listen_error_.empty()) return std::unexpected(listen_error_);
  if (opts_.listen == Listen::kQuic) {
    if (quic_) return {};
    // QUIC has no mode without TLS, so a configuration is made even when opts_.tls is unset.
    auto config = opts_.tls ? transport::NewServerTLSConfig(opts_.tls->cert_file, opts_.tls->key_file, opts_.tls->ca_file)
                            : transport::NewServerTLSConfig("", "", "");
    if (!config) return std::unexpected(config.error());
    auto l = quic::Listen(quic_sock_, *config, "zel", quic::Config{});
    if (!l) return std::unexpected(l.error().What());
    quic_ = *l;
    quic_sock_.reset();
    asio::co_spawn(ex_, QuicAcceptLoop(), asio::detached);
    return {};
  }
  if (opts_.tls && !tls_) {
    const auto& t = *opts_.tls;
    auto config = transport::NewServerTLSConfig(t.cert_file, t.key_file, t.ca_file);
    if (!config) return std::unexpected(config.error());
    auto ctx = transport::MakeServerContext(*config);
    if (!ctx) return std::unexpected(ctx.error());
    // The Asio context takes ownership of the native handle and frees it, hence the release from
    // its former owner.
    tls_ = std::make_shared<ssl::context>(ctx->release());
  }
  if (kcp_) {
    asio::co_spawn(ex_, KcpAcceptLoop(), asio::detached);
  } else {
    asio::co_spawn(ex_, AcceptLoop(), asio::detached);
  }
  return {};
}

void RelayDouble::Stop() {
  strand_.Run([this] { StopHere(); });
}

void RelayDouble::KillSessions() {
  strand_.Run([this] { KillSessionsHere(); });
}

void RelayDouble::StopHere() {
  // Wakes the tasks waiting for a work connection, which then give up.
  std::shared_ptr<msg::DoneSignal> waiting;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting = std::exchange(accepted_, std::make_shared<msg::DoneSignal>(ex_));
  }
  waiting->Close();
  boost::system::error_code ignored;
  // The listeners close before the sessions, so that no new transport is accepted behind the sweep
  // below. The error is ignored because the destructor runs this again after a Stop.
  acceptor_.close(ignored);
  if (kcp_) kcp_->Close();
  if (quic_) quic_->Close();
  broker_->Stop();
  KillSessionsHere();
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    // The names are copied first, as Unbind takes mu_ itself and erases from the maps walked here.
    for (const auto& [name, p] : published_) names.push_back(name);
    for (const auto& [name, p] : udp_published_) names.push_back(name);
  }
  for (const auto& n : names) Unbind(n);
}

// Works on copies of the lists, so that mu_ is free while the closes run. The lists keep their
// entries, and a later call closes the same objects again.
void RelayDouble::KillSessionsHere() {
  std::vector<std::shared_ptr<Connection::Stream>> transports;
  std::vector<std::shared_ptr<MuxServer>> sessions;
  std::vector<std::shared_ptr<Connection>> all;
  std::vector<std::shared_ptr<quic::Connection>> quic_conns;
  {
    std::lock_guard lock(mu_);
    transports = transports_;
    sessions = sessions_;
    all = all_;
    quic_conns = quic_conns_;
  }
  for (auto& q : quic_conns) q->CloseWithError(0, "");
  for (auto& s : sessions) s->Close();
  for (auto& t : transports) t->Close();
  for (auto& c : all) c->Close();
}

std::vector<msg::Login> RelayDouble::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

std::vector<TransportInfo> RelayDouble::Transports() const {
  std::lock_guard lock(mu_);
  return infos_;
}

// Counts accepted transports, not streams: three multiplexed streams on one TCP connection count
// as one. A transport whose handshake fails is counted too.
int RelayDouble::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return int(infos_.size());
}

// With fresh_run_ids and a run_id of "r", the first two accepted logins get "r-1" and "r-2".
// Otherwise a client that sends an id keeps it, and one without gets run_id itself.
std::string RelayDouble::RunIdFor(const msg::Login& login) {
  std::lock_guard lock(mu_);
  ++accepted_logins_;
  if (opts_.fresh_run_ids) return opts_.run_id + "-" + std::to_string(accepted_logins_);
  return login.RunID.empty() ? opts_.run_id : login.RunID;
}

// Queues the connection and wakes everyone waiting on accepted_. That signal serves both queues
// and PublicPort, so a woken task may find nothing for itself and wait again.
void RelayDouble::Sorted(std::shared_ptr<Connection> c, bool work) {
  auto login = c->Login();
  std::shared_ptr<msg::DoneSignal> old;
  {
    std::lock_guard lock(mu_);
    (work ? pending_work_ : pending_).push_back(c);
    if (login) logins_.push_back(*login);
    old = std::exchange(accepted_, std::make_shared<msg::DoneSignal>(ex_));
  }
  old->Close();
}

// Takes an index and not a reference, since infos_ may move its elements as it grows. f runs with
// mu_ held and must not call anything that locks it.
void RelayDouble::SetInfo(std::size_t index, const std::function<void(TransportInfo&)>& f) {
  std::lock_guard lock(mu_);
  f(infos_[index]);
}

asio::awaitable<errors::Result<std::shared_ptr<AsyncStream>>> RelayDouble::TlsLayer(std::shared_ptr<AsyncStream> in,
                                                                                   std::size_t index) {
  // The optional first byte: taken when it is 0x17, else put back.
  std::byte b;
  auto got = co_await tadmin::common::zel::pkg::util::stream::ReadFull(*in, std::span(&b, 1));
  if (!got) co_return errors::Fail("tls handshake: " + got.error().What());
  std::string_view prefix;
  // A client that starts with 0x17 has that byte dropped and noted in first_byte. One that starts
  // with 0x16 has it handed to the TLS stream as the prefix, because it is already gone from the
  // stream below.
  if (b == std::byte{0x17}) {
    SetInfo(index, [](TransportInfo& i) { i.first_byte = true; });
  } else {
    prefix = std::string_view(reinterpret_cast<const char*>(&b), 1);
  }
  auto t = std::make_shared<transport::BatchedTlsStream>(in, tls_->native_handle(), prefix);
  auto shaken = co_await t->Handshake(false);
  if (!shaken) co_return errors::Fail("tls handshake: " + shaken.error().What());
  co_return std::shared_ptr<AsyncStream>(t);
}

asio::awaitable<errors::Result<std::shared_ptr<AsyncStream>>> RelayDouble::WebSocketLayer(
    std::shared_ptr<AsyncStream> in, std::size_t index) {
  auto ws = std::make_shared<WsServerStream>(in);
  beast::flat_buffer buf;
  beast::http::request<beast::http::string_body> req;
  auto [rec, n] = co_await beast::http::async_read(ws->ws().next_layer(), buf, req, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return errors::Fail("websocket: " + rec.message());
  // Recorded before the check, so that tests can see the target and headers of a request that is
  // turned down.
  SetInfo(index, [&](TransportInfo& i) {
    i.ws_target = std::string(req.target());
    i.ws_host = std::string(req[beast::http::field::host]);
    i.ws_origin = std::string(req[beast::http::field::origin]);
  });
  if (req.target() != "/~!zel" || !beast::websocket::is_upgrade(req)) {
    co_return errors::Fail("websocket: no upgrade at /~!zel");
  }
  // The request is already parsed, so Beast only has to check it and send the reply.
  auto [aec] = co_await ws->ws().async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (aec) co_return errors::Fail("websocket: " + aec.message());
  co_return std::shared_ptr<AsyncStream>(ws);
}

asio::awaitable<errors::Result<std::shared_ptr<AsyncStream>>> RelayDouble::Layers(std::shared_ptr<AsyncStream> s,
                                                                                 std::size_t index) {
  // Outermost first.
  std::vector<bool> tls_first;
  // For example, websocket with tls_outside gives {true, false}: TLS comes off first and the
  // WebSocket is read inside it. Without tls_outside the order is reversed, and without websocket
  // TLS is the only step.
  if (opts_.websocket && opts_.tls_outside) {
    tls_first = {true, false};
  } else if (opts_.websocket) {
    tls_first = {false, true};
  } else {
    tls_first = {true};
  }
  for (bool is_tls : tls_first) {
    // With no TLS context the step is skipped, so a plain setup returns the stream it was given.
    if (is_tls && !tls_) continue;
    errors::Result<std::shared_ptr<AsyncStream>> next;
    if (is_tls) {
      next = co_await TlsLayer(s, index);
    } else {
      next = co_await WebSocketLayer(s, index);
    }
    if (!next) co_return next;
    s = *next;
  }
  co_return s;
}

std::size_t RelayDouble::NewTransport() {
  std::lock_guard lock(mu_);
  infos_.emplace_back();
  return infos_.size() - 1;
}

asio::awaitable<void> RelayDouble::AcceptLoop() {
  while (true) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<AsyncStream> raw = std::make_shared<TcpStream>(std::move(sock));
    // Each transport is served in a coroutine of its own, so a slow handshake does not hold up the
    // next accept.
    asio::co_spawn(ex_, ServeTransport(std::move(raw), NewTransport()), asio::detached);
  }
}

asio::awaitable<void> RelayDouble::KcpAcceptLoop() {
  while (true) {
    auto s = co_await kcp_->Accept();
    if (!s) co_return;
    asio::co_spawn(ex_, ServeTransport(std::move(*s), NewTransport()), asio::detached);
  }
}

asio::awaitable<void> RelayDouble::QuicAcceptLoop() {
  while (true) {
    auto c = co_await quic_->Accept();
    if (!c) co_return;
    // Called for the count alone. QUIC connections do not pass through Layers, so the index is not
    // needed.
    NewTransport();
    {
      std::lock_guard lock(mu_);
      quic_conns_.push_back(*c);
    }
    asio::co_spawn(ex_, ServeQuic(std::move(*c)), asio::detached);
  }
}

asio::awaitable<void> RelayDouble::ServeQuic(std::shared_ptr<quic::Connection> conn) {
  // Each Connection made below stores kill, and a weak pointer keeps those copies from holding the
  // QUIC connection open.
  std::weak_ptr<quic::Connection> weak = conn;
  auto kill = [weak] {
    if (auto c = weak.lock()) c->CloseWithError(0, "");
  };
  while (true) {
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    Serve(std::make_shared<Connection>(std::move(*s), kill, strand_));
  }
}

// Keeps the connection alive in all_ and sets its hooks, which must be in place before the
// coroutine starts. The hooks are stored in the connection itself, so they hold it weakly; a
// shared pointer would make it own itself.
void RelayDouble::Serve(std::shared_ptr<Connection> c) {
  {
    std::lock_guard lock(mu_);
    all_.push_back(c);
  }
  std::weak_ptr<Connection> weak = c;
  auto sorted = [this, weak](bool work) {
    if (auto conn = weak.lock()) Sorted(conn, work);
  };
  auto run_id_for = [this](const msg::Login& l) { return RunIdFor(l); };
  c->on_frame_ = [this, weak](const msg::Message& m) {
    if (auto conn = weak.lock()) OnControlFrame(conn, m);
  };
  // Used only as an identity to compare with Published::owner, never to reach the object.
  const Connection* raw_c = c.get();
  c->on_end_ = [this, raw_c] { OnControlEnd(raw_c); };
  c->on_visitor_ = [this, weak](const msg::NewVisitorConn& m) {
    if (auto conn = weak.lock()) OnVisitorConn(conn, m);
  };
  asio::co_spawn(ex_, c->Serve(opts_, sorted, run_id_for), asio::detached);
}

asio::awaitable<void> RelayDouble::ServeTransport(std::shared_ptr<AsyncStream> raw, std::size_t index) {
  {
    std::lock_guard lock(mu_);
    transports_.push_back(raw);
  }
  auto kill = [raw] { raw->Close(); };
  auto serve = [this](std::shared_ptr<Connection> c) { Serve(std::move(c)); };
  if (!opts_.mux) {
    // One stream per connection: its layers run inside Serve, so that a
    // failed handshake shows on the accepted connection.
    auto c = std::make_shared<Connection>(raw, kill, strand_);
    // The connection outlives its handshake (it is in all_); a plain
    // pointer keeps it from owning itself.
    Connection* cp = c.get();
    c->handshake_ = [this, cp, raw, index]() -> asio::awaitable<errors::Result<void>> {
      auto s = co_await Layers(raw, index);
      if (!s) co_return errors::Fail(s.error());
      std::lock_guard lock(cp->mu_);
      cp->stream_ = *s;
      co_return errors::Result<void>{};
    };
    serve(c);
    co_return;
  }
  // With the multiplexer the layers belong to the whole transport and run before any Connection
  // exists, so a failure is recorded in infos_ instead.
  auto s = co_await Layers(raw, index);
  if (!s) {
    std::lock_guard lock(mu_);
    infos_[index].error = s.error().What();
    raw->Close();
    co_return;
  }
  auto session = std::make_shared<MuxServer>(*s);
  {
    std::lock_guard lock(mu_);
    sessions_.push_back(session);
  }
  session->Start();
  while (true) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    serve(std::make_shared<Connection>(stream, kill, strand_));
  }
}

// Gives out the oldest entry of q, which is one of the two queues guarded by mu_. The signal is
// taken under the lock that found q empty, so a connection queued just afterwards still ends the
// wait.
asio::awaitable<std::shared_ptr<Connection>> RelayDouble::Take(std::deque<std::shared_ptr<Connection>>& q) {
  while (true) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      if (!q.empty()) {
        auto c = q.front();
        q.pop_front();
        co_return c;
      }
      wait = accepted_;
    }
    co_await wait->Wait();
  }
}

std::vector<std::string> RelayDouble::ProxyFrames() const {
  std::lock_guard lock(mu_);
  return proxy_frames_;
}

// Waits until the name is in published_, so it may be called before the client announces the
// proxy. The name is taken by value because the coroutine can outlast the caller's string.
asio::awaitable<std::uint16_t> RelayDouble::PublicPort(std::string name) {
  while (true) {
    std::shared_ptr<msg::DoneSignal> wait;
    {
      std::lock_guard lock(mu_);
      auto it = published_.find(name);
      if (it != published_.end()) co_return it->second.acceptor->local_endpoint().port();
      wait = accepted_;
    }
    co_await wait->Wait();
  }
}

// Drops a name from both kinds of proxy; an unknown name is ignored. Closing the acceptor ends its
// AcceptUsers loop, while users already spliced carry on.
void RelayDouble::Unbind(const std::string& name) {
  UnbindUdp(name);
  std::shared_ptr<tcp::acceptor> a;
  {
    std::lock_guard lock(mu_);
    auto it = published_.find(name);
    if (it == published_.end()) return;
    a = it->second.acceptor;
    published_.erase(it);
  }
  boost::system::error_code ignored;
  a->close(ignored);
}

void RelayDouble::OnControlEnd(const Connection* control) {
  // The server forgets the proxies of a session that ended.
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, p] : published_) {
      if (p.owner == control) names.push_back(name);
    }

  }
  for (const auto& n : names) Unbind(n);
  UnbindUdpOf(control);
}

void RelayDouble::OnControlFrame(const std::shared_ptr<Connection>& control, const msg::Message& m) {
  // The broker looks first, and only a frame it does not take goes on to the proxy handling below.
  if (opts_.nathole_broker && broker_->OnControlFrame(control, m)) return;
  if (const auto* close = std::get_if<msg::CloseProxy>(&m)) {
    {
      std::lock_guard lock(mu_);
      proxy_frames_.push_back("CloseProxy " + close->ProxyName);
    }
    Unbind(close->ProxyName);
    return;
  }
  const auto* np = std::get_if<msg::NewProxy>(&m);
  if (!np) return;
  std::string refusal = opts_.proxy_answer ? opts_.proxy_answer(*np) : std::string();
  msg::NewProxyResp resp{.ProxyName = np->ProxyName};
  // A non-empty text from proxy_answer refuses the proxy: it is sent as the error and nothing is
  // published. An empty one, or no hook, lets it through.
  if (!refusal.empty()) {
    resp.Error = refusal;
    std::lock_guard lock(mu_);
    proxy_frames_.push_back("NewProxy " + np->ProxyName);
  } else if (np->ProxyType == "udp") {
    PublishUdp(control, *np, resp);
  } else {
    // A name announced again replaces its earlier port.
    Unbind(np->ProxyName);
    auto a = std::make_shared<tcp::acceptor>(ex_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Only the port is given, for example ":40123" when the system chose 40123.
    resp.RemoteAddr = ":" + std::to_string(a->local_endpoint().port());
    std::shared_ptr<msg::DoneSignal> old;
    {
      std::lock_guard lock(mu_);
      proxy_frames_.push_back("NewProxy " + np->ProxyName);
      // Published before the response is sent, so the port is open once the client hears of it.
      // The request is kept because ServeUser needs its encryption and compression flags.
      published_[np->ProxyName] = Published{a, control, control.get(), *np};
      old = std::exchange(accepted_, std::make_shared<msg::DoneSignal>(ex_));
    }
    old->Close();
    asio::co_spawn(ex_, AcceptUsers(a, np->ProxyName), asio::detached);
  }
  // This function is called from the read loop and cannot await, so the send is spawned. The
  // lambda holds copies of the connection and the response, and co_spawn keeps it until the
  // coroutine ends.
  asio::co_spawn(ex_, [control, resp]() -> asio::awaitable<void> {
    msg::Message out = resp;
    co_await control->Send(out);
  }, asio::detached);
}

asio::awaitable<void> RelayDouble::AcceptUsers(std::shared_ptr<tcp::acceptor> a, std::string name) {
  while (true) {
    auto [ec, user] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    boost::system::error_code ignored;
    user.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex_, ServeUser(std::move(user), name), asio::detached);
  }
}

namespace {

// Copies one direction until a read or write fails, then closes both ends. That also makes the
// opposite Splice fail and finish, so neither direction outlives the other for long.
asio::awaitable<void> Splice(std::shared_ptr<AsyncStream> from, std::shared_ptr<AsyncStream> to) {
  std::vector<std::byte> buf(256 * 1024);
  while (true) {
    auto n = co_await from->ReadSome(buf);
    if (!n) break;
    auto w = co_await to->Write(std::span(buf.data(), *n));
    if (!w) break;
  }
  from->Close();
  to->Close();
}

}  // namespace

asio::awaitable<void> RelayDouble::ServeUser(tcp::socket user, std::string name) {
  std::shared_ptr<Connection> control;
  msg::NewProxy request;
  {
    std::lock_guard lock(mu_);
    auto it = published_.find(name);
    if (it != published_.end()) {
      control = it->second.control.lock();
      request = it->second.request;
    }
  }
  if (!control) co_return;
  boost::system::error_code ec;
  // Both addresses are read before the socket is moved into the stream.
  auto peer = user.remote_endpoint(ec);
  auto here = user.local_endpoint(ec);
  auto user_stream = std::make_shared<TcpStream>(std::move(user));
  msg::Message req = msg::ReqWorkConn{};
  if (!co_await control->Send(req)) {
    user_stream->Close();
    co_return;
  }
  // This may be a connection that was already waiting and not the one just asked for. Either will
  // do, as StartWorkConn tells the client which proxy it is for.
  auto work = co_await Take(pending_work_);
  msg::StartWorkConn start{.ProxyName = name};
  if (opts_.user_src_addr.empty()) {
    start.SrcAddr = peer.address().to_string();
    start.SrcPort = peer.port();
    start.DstAddr = here.address().to_string();
    start.DstPort = here.port();
  } else {
    start.SrcAddr = opts_.user_src_addr;
    start.SrcPort = opts_.user_src_port;
    start.DstAddr = opts_.user_dst_addr;
    start.DstPort = opts_.user_dst_port;
  }
  msg::Message out = start;
  auto raw = work->Raw();
  if (!co_await msg::WriteMsg(*raw, out)) {
    user_stream->Close();
    co_return;
  }
  // The same layers as the client, in the same order.
  std::shared_ptr<AsyncStream> s = raw;
  // Compression is laid over encryption, so written data is compressed first and then encrypted;
  // the other order would leave nothing to compress. StartWorkConn went out on the raw stream
  // before either layer.
  if (request.UseEncryption) {
    auto enc = transport::NewCryptoStream(s, opts_.token);
    if (!enc) {
      raw->Close();
      user_stream->Close();
      co_return;
    }
    s = std::move(*enc);
  }
  if (request.UseCompression) s = transport::NewSnappyStream(s);
  // One direction runs on its own and the other in this coroutine; both share the two streams.
  asio::co_spawn(ex_, Splice(user_stream, s), asio::detached);
  co_await Splice(s, user_stream);
}

std::vector<msg::NatHoleReport> RelayDouble::NatHoleReports() const { return broker_->Reports(); }
std::vector<msg::NatHoleVisitor> RelayDouble::NatHoleVisitors() const { return broker_->Visitors(); }

asio::awaitable<std::shared_ptr<Connection>> RelayDouble::Accepted() { return Take(pending_); }
// Draws on the same queue as ServeUser and the broker, so a test that waits here competes with
// them for work connections.
asio::awaitable<std::shared_ptr<Connection>> RelayDouble::AcceptedWork() { return Take(pending_work_); }

}  // namespace tests::relay_double
