/*
 * Carries a byte stream over UDP by joining the KCP engine to a socket and to coroutines. Write
 * hands bytes to the engine, whose flush calls Output, which adds FEC parity and queues datagrams
 * for WriteLoop. Arriving datagrams pass from a receive loop through Datagram and Input into the
 * engine, which then wakes ReadSome, while UpdateLoop drives retransmission by timer. A listener
 * runs one receive loop for its socket and passes datagrams to sessions by peer address. The state
 * has no locks, so everything touching it must run on the socket's executor; Close posts its work
 * there.
 */
#include "tarnvale-admin-api/common/zel/pkg/kcp/session.h"

#include <sys/socket.h>

#include <chrono>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "lib/async/contain.h"
#include "tarnvale-admin-api/common/zel/pkg/kcp/fec.h"
#include "tarnvale-admin-api/common/zel/pkg/kcp/kcp.h"
#include "tarnvale-admin-api/common/zel/pkg/util/udp/datagram.h"

namespace tadmin::common::zel::pkg::kcp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using errors::Fail;

namespace {

// Sessions that may wait for Accept; when a new one no longer fits, the listener shuts it at once.
constexpr std::size_t kAcceptBacklog = 128;
constexpr int kSendBatch = 16;

// Cutting the count to 32 bits makes it wrap about every 49.7 days, so times must be compared by
// difference, not by size.
std::uint32_t NowMs() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Little-endian: the bytes f1 00 give 0x00f1. Callers check the length before reading.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

using Signal = util::udp::WakeSignal;

}  // namespace

struct Session::State : std::enable_shared_from_this<Session::State> {
  // Members are initialised in declaration order, so ex must stay declared before sock: it reads s
  // before s is moved away. The engine's callback holds a bare this, so the state must stay where
  // it was made.
  State(std::uint32_t conv, std::shared_ptr<udp::socket> s, udp::endpoint peer, bool conn, bool owns, const Config& c)
      : conv(conv),
        ex(s->get_executor()),
        sock(std::move(s)),
        raddr(peer),
        connected(conn),
        own_socket(owns),
        cfg(c),
        kcp(conv, [this](std::span<std::uint8_t> d) { Output(d); }),
        read_signal(ex),
        write_signal(ex),
        update_timer(ex) {
    fec = cfg.data_shards > 0 && cfg.parity_shards > 0;
    if (fec) {
      encoder = std::make_unique<FecEncoder>(cfg.data_shards, cfg.parity_shards);
      decoder = std::make_unique<FecDecoder>(cfg.data_shards, cfg.parity_shards);
      // Leaves room in front of every segment for Encode to write its header in place. With an mtu
      // of 1350 that gives 1350 - 24 - 8 = 1318 payload bytes.
      kcp.ReserveBytes(static_cast<int>(kFecHeaderSizePlus2));
    }
    kcp.SetMtu(cfg.mtu);
    kcp.SetNoDelay(cfg.nodelay, cfg.interval, cfg.resend, cfg.nc);
    kcp.SetWndSize(cfg.snd_wnd, cfg.rcv_wnd);
  }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr first. A
  // listener's session passes false, since the listener reads the shared socket for it.
  void Start(bool own_reader) {
    kcp.Update(NowMs());
    auto self = shared_from_this();
    asio::co_spawn(ex, UpdateLoop(self), tv::async::LogFailure("kcp: update loop"));
    if (own_reader) {
      own_reader_started = true;
      asio::co_spawn(ex, util::udp::ReceiveLoop(self, *sock), tv::async::LogFailure("kcp: receive loop"));
    }
  }

  // Datagrams leave from a queue so that a burst (a whole window after an
  // update) waits for the socket instead of being dropped, and yields now
  // and then to the other tasks of the executor.
  void Send(std::span<const std::uint8_t> d) {
    // Copied, because the datagram may be sent long after the caller's span has gone.
    send_queue.emplace_back(d.begin(), d.end());
    // One WriteLoop at a time keeps the datagrams in order; a running loop picks up what is added
    // here.
    if (!writing) {
      writing = true;
      asio::co_spawn(ex, WriteLoop(shared_from_this()), tv::async::LogFailure("kcp: write loop"));
    }
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<State> self) {
    int since_yield = 0;
    while (!self->send_queue.empty()) {
      ssize_t n = self->SendNow(self->send_queue.front());
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Shut may clear the queue during this wait, so the front element is looked up again
        // afterwards instead of being held across it.
        co_await self->sock->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Any other failure loses this datagram only; KCP sends it again.
      self->send_queue.pop_front();
      if (++since_yield == kSendBatch) {
        since_yield = 0;
        co_await asio::post(self->ex, asio::use_awaitable);
      }
    }
    self->writing = false;
  }

  // MSG_DONTWAIT keeps the executor from blocking even if the socket's owner left it in blocking
  // mode. A full buffer shows as -1 with EAGAIN, which WriteLoop waits out.
  ssize_t SendNow(std::span<const std::uint8_t> d) {
    return connected ? ::send(sock->native_handle(), d.data(), d.size(), MSG_DONTWAIT)
                     : ::sendto(sock->native_handle(), d.data(), d.size(), MSG_DONTWAIT, raddr.data(),
                                static_cast<socklen_t>(raddr.size()));
  }

  void Output(std::span<std::uint8_t> d) {
    if (!fec) {
      Send(d);
      return;
    }
    // Encode writes the header into d itself, so it must run before Send copies d. With 10 and 3
    // shards, nine packets yield no parity and the tenth yields three parity datagrams.
    auto parity = encoder->Encode(d);
    Send(d);
    for (const auto& p : parity) Send(p);
  }

  void Input(std::span<const std::uint8_t> d) {
    if (closed) return;
    kcp.SetCurrent(NowMs());
    // The FEC type sits at bytes 4 and 5, where a bare segment has its command and fragment
    // number. A push starts 51 00 there and data shards f1 00, so packets without FEC still reach
    // the engine through the else branch.
    std::uint16_t flag = d.size() >= 6 ? Get16(d.data() + 4) : 0;
    if (fec && (flag == kFecTypeData || flag == kFecTypeParity)) {
      if (d.size() < kFecHeaderSizePlus2) return;
      auto rebuilt = decoder->Decode(d, NowMs());
      if (flag == kFecTypeData) {
        std::size_t size = Get16(d.data() + 6);
        // The size field counts its own two bytes. A one-byte payload has size 3 in a 9-byte
        // datagram: 6 + 3 fits, and one byte is taken from offset 8. Below 2, size - 2 would wrap
        // around.
        if (size >= 2 && kFecHeaderSize + size <= d.size()) {
          kcp.Input(d.subspan(kFecHeaderSizePlus2, size - 2), true, cfg.ack_nodelay);
        }
      }
      // A parity datagram is never fed to the engine itself, just the data it helped rebuild;
      // false tells these segments from ones that arrived directly.
      for (const auto& r : rebuilt) kcp.Input(r, false, cfg.ack_nodelay);
    } else {
      kcp.Input(d, true, cfg.ack_nodelay);
    }
    if (kcp.Readable() > 0) read_signal.Notify();
    // Acknowledgements in this datagram may have freed window space that a blocked Write is
    // waiting for.
    if (kcp.WaitSnd() < kcp.SndWnd()) write_signal.Notify();
  }

  // Holding self keeps the state alive until Shut, whatever becomes of the Session object.
  static asio::awaitable<void> UpdateLoop(std::shared_ptr<State> self) {
    while (!self->closed) {
      self->update_timer.expires_after(std::chrono::milliseconds(self->kcp.Interval()));
      co_await self->update_timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Shut cancels the timer, so a wake-up can mean the session has ended and the engine needs
      // no further update.
      if (self->closed) break;
      self->kcp.Update(NowMs());
      if (self->kcp.Dead()) {
        self->Shut(errors::Error(std::string(kErrPeerUnreachable)));
        break;
      }
      if (self->kcp.WaitSnd() < self->kcp.SndWnd()) self->write_signal.Notify();
    }
  }

  // The receive loop's owner interface.
  bool Closed() const { return closed; }
  void ReadFailed(std::string why) { Shut(errors::Error(std::move(why))); }
  // An unconnected socket can receive from anyone; datagrams from another address or port are
  // dropped here.
  void Datagram(std::span<const std::uint8_t> d, const udp::endpoint& from) {
    if (from == raddr) Input(d);
  }

  // Ends the session here: reads and writes fail, the loops stop.
  void Shut(errors::Error why) {
    // The first reason wins: a Close after the peer was found unreachable leaves that error in
    // place for readers and writers.
    if (closed) return;
    // What is queued gets one chance to leave, before an owned socket closes.
    kcp.Flush(false);
    // Sent directly, since WriteLoop would find the queue empty or the socket closed. Results are
    // ignored, so a full socket buffer loses the datagram.
    for (const auto& d : send_queue) SendNow(d);
    send_queue.clear();
    // Set before the signals below, so that woken coroutines see the end and do not wait again.
    closed = true;
    reason = std::move(why);
    update_timer.cancel();
    read_signal.Notify();
    write_signal.Notify();
    boost::system::error_code ignored;
    if (own_socket) {
      sock->close(ignored);
    } else if (own_reader_started) {
      // Ends the receive loop while leaving the caller's socket open; other asynchronous
      // operations pending on that socket are cancelled too. A listener's session skips both
      // branches because its socket serves other peers.
      sock->cancel(ignored);
    }
    if (on_close) on_close();
  }

  std::uint32_t conv;
  asio::any_io_executor ex;
  std::shared_ptr<udp::socket> sock;
  udp::endpoint raddr;
  bool connected;
  bool own_socket;
  bool own_reader_started = false;
  Config cfg;
  KCP kcp;
  bool fec = false;
  std::unique_ptr<FecEncoder> encoder;
  std::unique_ptr<FecDecoder> decoder;
  Signal read_signal, write_signal;
  asio::steady_timer update_timer;
  bool closed = false;
  errors::Error reason;
  // Set by the listener alone, to drop the session from its map.
  std::function<void()> on_close;
  std::deque<std::vector<std::uint8_t>> send_queue;
  // True from the spawning of a WriteLoop until it finds the queue empty.
  bool writing = false;
};

Session::Session(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The loops own the state as well, so dropping the pointer would not end them; the posted Shut
// does.
Session::~Session() { Close(); }

asio::any_io_executor Session::GetExecutor() { return state_->ex; }

std::uint32_t Session::Conv() const { return state_->conv; }

udp::endpoint Session::LocalEndpoint() const {
  // On failure, such as after the socket was closed, this gives a default endpoint instead of
  // throwing.
  boost::system::error_code ec;
  return state_->sock->local_endpoint(ec);
}

udp::endpoint Session::RemoteEndpoint() const { return state_->raddr; }

// Data already received is handed out before the end is reported, so a closed session can still be
// drained. The local st keeps the state alive if the Session is destroyed during a wait.
asio::awaitable<errors::Result<std::size_t>> Session::ReadSome(std::span<std::byte> buf) {
  auto st = state_;
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    if (st->kcp.Readable() > 0) {
      co_return st->kcp.Recv(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
    }
    if (st->closed) co_return Fail(st->reason);
    co_await st->read_signal.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::Canceled());
  }
}

// Returns once the engine has taken the bytes, not once the peer has them. After a failure part
// way, the earlier pieces may still have been sent.
asio::awaitable<errors::Result<void>> Session::Write(std::span<const std::byte> buf) {
  auto st = state_;
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
  while (!data.empty()) {
    if (st->closed) co_return Fail(st->reason);
    auto waiting = st->kcp.WaitSnd();
    if (waiting < st->kcp.SndWnd()) {
      // With a window of 1024, 1000 packets waiting and 1318 bytes per segment, there is room for
      // 24 * 1318 = 31632 bytes; a longer buffer goes in pieces as the window frees up.
      std::size_t room = (st->kcp.SndWnd() - waiting) * st->kcp.Mss();
      std::size_t take = std::min(room, data.size());
      st->kcp.Send(data.first(take));
      data = data.subspan(take);
      if (!st->cfg.write_delay) {
        // The engine's clock dates from its last update or input, so it is brought up to date
        // before segments are stamped.
        st->kcp.SetCurrent(NowMs());
        st->kcp.Flush(false);
      }
      continue;
    }
    co_await st->write_signal.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Fail(errors::Canceled());
  }
  co_return errors::Result<void>{};
}

void Session::Close() {
  auto st = state_;
  // The lambda holds the state, so this works from the destructor too. The session is still open
  // when Close returns.
  asio::post(st->ex, [st] { st->Shut(errors::Error(std::string(kErrClosed))); });
}

namespace {

void SetBuffers(udp::socket& s, int bytes) {
  if (bytes <= 0) return;
  boost::system::error_code ignored;
  // Errors are ignored because the buffer size is a matter of throughput; the session works with
  // whatever the system grants.
  s.set_option(asio::socket_base::receive_buffer_size(bytes), ignored);
  s.set_option(asio::socket_base::send_buffer_size(bytes), ignored);
}

}  // namespace

errors::Result<std::shared_ptr<Session>> NewConn(std::uint32_t conv, std::shared_ptr<udp::socket> sock,
                                                 udp::endpoint raddr, bool connected, const Config& cfg) {
  if (!sock || !sock->is_open()) return Fail("kcp: socket is not open");
  SetBuffers(*sock, cfg.socket_buffer);
  auto st = std::make_shared<Session::State>(conv, std::move(sock), raddr, connected, false, cfg);
  st->Start(true);
  return std::make_shared<Session>(st);
}

errors::Result<std::shared_ptr<Session>> Dial(asio::any_io_executor ex, udp::endpoint raddr, const Config& cfg) {
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(raddr.protocol(), ec);
  // Connecting a UDP socket sends nothing, so Dial can succeed with no server there; that shows up
  // later as an unreachable peer.
  if (!ec) sock->connect(raddr, ec);
  if (ec) return Fail("dial udp " + raddr.address().to_string() + ":" + std::to_string(raddr.port()) + ": " + ec.message());
  SetBuffers(*sock, cfg.socket_buffer);
  std::uint32_t conv = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&conv), sizeof conv);
  auto st = std::make_shared<Session::State>(conv, std::move(sock), raddr, true, true, cfg);
  st->Start(true);
  return std::make_shared<Session>(st);
}

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(std::shared_ptr<udp::socket> s, const Config& c)
      : sock(std::move(s)), cfg(c), accepted(sock->get_executor(), kAcceptBacklog) {}

  bool Closed() const { return closed; }
  void ReadFailed(const std::string&) { Shut(); }
  void Datagram(std::span<const std::uint8_t> d, const udp::endpoint& from) {
    auto it = sessions.find(from);
    std::shared_ptr<Session::State> st;
    // An entry whose session has already been freed counts as a new peer.
    if (it != sessions.end()) st = it->second.lock();
    if (!st) {
      auto conv = ConvOf(d, cfg);
      if (!conv) return;
      st = std::make_shared<Session::State>(*conv, sock, from, false, false, cfg);
      // Weak, so that a session outliving its listener does not keep the listener's state alive.
      std::weak_ptr<State> weak = shared_from_this();
      st->on_close = [weak, from] {
        if (auto l = weak.lock()) l->sessions.erase(from);
      };
      st->Start(false);
      // Entered before the hand-over below, because a failing try_send calls Shut, whose on_close
      // removes this entry again.
      sessions[from] = st;
      if (!accepted.try_send(boost::system::error_code{}, std::make_shared<Session>(st))) {
        st->Shut(errors::Error(std::string(kErrClosed)));
        return;
      }
    }
    // The datagram that opened the session is fed to it as well, so its data need not be resent.
    st->Input(d);
  }

  // The conversation of a new peer's first datagram: data packets only
  // (parity cannot open a session).
  static std::optional<std::uint32_t> ConvOf(std::span<const std::uint8_t> d, const Config& cfg) {
    bool fec = cfg.data_shards > 0 && cfg.parity_shards > 0;
    if (d.size() >= 6 && fec) {
      auto flag = Get16(d.data() + 4);
      if (flag == kFecTypeParity) return std::nullopt;
      if (flag == kFecTypeData) {
        // The conversation id follows the 8-byte FEC header, so a data shard needs at least 8 + 24
        // = 32 bytes.
        if (d.size() < kFecHeaderSizePlus2 + kOverhead) return std::nullopt;
        return Get32(d.data() + kFecHeaderSizePlus2);
      }
    }
    if (d.size() < kOverhead) return std::nullopt;
    return Get32(d.data());
  }

  void Shut() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    sock->close(ignored);
    accepted.close();
    // Each session's Shut erases its own entry through on_close, so the map is emptied first to
    // keep this iteration valid.
    auto all = std::move(sessions);
    for (auto& [ep, w] : all) {
      if (auto st = w.lock()) st->Shut(errors::Error(std::string(kErrClosed)));
    }
  }

  std::shared_ptr<udp::socket> sock;
  Config cfg;
  asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<Session>)> accepted;
  std::map<udp::endpoint, std::weak_ptr<Session::State>> sessions;
  bool closed = false;
};

errors::Result<std::shared_ptr<Listener>> Listener::Listen(asio::any_io_executor ex, udp::endpoint at,
                                                           const Config& cfg) {
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(at.protocol(), ec);
  if (!ec) sock->bind(at, ec);
  if (ec) return Fail("listen udp: " + ec.message());
  SetBuffers(*sock, cfg.socket_buffer);
  auto st = std::make_shared<State>(std::move(sock), cfg);
  // The loop shares ownership of the state, which is why the Listener's destructor has to close it
  // explicitly.
  asio::co_spawn(ex, util::udp::ReceiveLoop(st, *st->sock), tv::async::LogFailure("kcp: listener receive loop"));
  return std::make_shared<Listener>(st);
}

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { Close(); }

asio::awaitable<errors::Result<std::shared_ptr<Session>>> Listener::Accept() {
  auto st = state_;
  auto [ec, s] = co_await st->accepted.async_receive(asio::as_tuple(asio::use_awaitable));
  // Every channel error, cancellation included, is reported as closed.
  if (ec) co_return Fail(std::string(kErrClosed));
  co_return s;
}

void Listener::Close() {
  auto st = state_;
  asio::post(st->sock->get_executor(), [st] { st->Shut(); });
}

udp::endpoint Listener::LocalEndpoint() const {
  boost::system::error_code ec;
  return state_->sock->local_endpoint(ec);
}

}  // namespace tadmin::common::zel::pkg::kcp
