/*
 * Multiplexes many streams over one ordered byte connection. Client and Server check the
 * configuration and start the session's coroutines: one parses incoming frames and hands them to
 * the streams, one sends queued control frames, and an optional one pings the peer. Outgoing
 * frames go through a single queue, which is written in batches by whichever coroutine finds the
 * connection idle. Apart from one atomic flag the state has no lock, so it must be touched on the
 * connection's executor. Fatal errors end in CloseWith, which fails or wakes the calls still
 * waiting.
 */
#include "tarnvale-admin-api/common/zel/pkg/yamux/session.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarnvale-admin-api/common/zel/pkg/yamux/ring_buffer.h"

namespace tadmin::common::zel::pkg::yamux {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using errors::Fail;

// Later code relies on these bounds: with a backlog of 0 OpenStream would wait until the session
// closes, and with an interval of 0 KeepAlive would ping without a pause.
errors::Result<void> VerifyConfig(const Config& cfg) {
  if (cfg.AcceptBacklog <= 0) return Fail("invalid config: backlog must be positive");
  if (cfg.EnableKeepAlive && cfg.KeepAliveInterval <= Duration::zero()) {
    return Fail("invalid config: keep-alive interval must be positive");
  }
  // A maximum below the starting window would pull the target in MaybeSendWindowUpdate under the
  // credit already granted. Exactly 262144 passes and keeps the window at its first size.
  if (cfg.MaxStreamWindowSize < kInitialStreamWindow) {
    return Fail("invalid config: MaxStreamWindowSize must be larger than 262144");
  }
  return {};
}

namespace {

// A wake-up on one executor: every coroutine in Wait resumes at the next
// Notify. Waiters re-check their condition; a Notify with no waiter is lost,
// which is fine because the condition is checked in the same turn as Wait.
class Signal {
 public:
  // The expiry lies at the end of the clock's range, so a wait ends by cancellation and not by
  // time.
  explicit Signal(const asio::any_io_executor& ex) : t_(ex, Clock::time_point::max()) {}
  // Cancelling completes the pending waits but leaves the expiry alone, so the timer can be waited
  // on again without being reset.
  void Notify() { t_.cancel(); }
  // The cancellation arrives as an error code in the tuple and is dropped; without as_tuple it
  // would be thrown into the waiting coroutine.
  asio::awaitable<void> Wait() { co_await t_.async_wait(asio::as_tuple(asio::use_awaitable)); }

 private:
  asio::steady_timer t_;
};

// Frames up to this size are copied into the batch buffer; larger payloads
// go out from the writer's own buffer.
constexpr std::size_t kCopyLimit = 16 * 1024;
// The most one data frame carries, so that one stream cannot hold the
// connection for long.
constexpr std::size_t kMaxFramePayload = 256 * 1024;
// Bounds a single read, not a frame: payloads are consumed piece by piece, so just a header has to
// fit whole.
constexpr std::size_t kReadBufferSize = 256 * 1024;

class SessionImpl;

// One stream's state and its half of the flow control. Stream and session hold shared pointers to
// each other; the cycle is broken when the session drops the stream from its map, in RemoveStream
// or CloseWith.
class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id, bool opened_here);

  std::uint32_t StreamID() const override { return id_; }
  asio::any_io_executor GetExecutor() override;
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override;
  void Close() override;
  void CloseWrite() override;

 private:
  friend class SessionImpl;

  void CloseHere(bool end_reads);
  void StartTimer(Duration d, bool open);
  // Flags of an incoming frame: ACK before its payload, FIN and RST after.
  void HandleAck();
  void HandleFinRst(std::uint16_t flags);
  void AddSendWindow(std::uint32_t delta);
  void Deliver(std::span<const std::byte> data);
  void MaybeSendWindowUpdate();
  void SendDone(const errors::Result<void>& r);
  void SessionEnded();
  void WakeAll();
  // Ending reads here does not count: the stream stays known to the session until the peer's FIN,
  // a reset or the close time-out.
  bool FullyClosed() const { return (local_closed_ && remote_closed_) || reset_; }

  std::shared_ptr<SessionImpl> session_;
  const std::uint32_t id_;

  bool unacked_;  // opened here, the peer's ACK not seen yet
  bool local_closed_ = false;  // FIN sent
  bool read_closed_ = false;   // reads ended here
  bool remote_closed_ = false;
  bool reset_ = false;
  bool dead_ = false;  // the session ended

  // Wider than the 32-bit credits the peer sends, so their sum can pass 4 GiB without wrapping.
  std::uint64_t send_window_ = kInitialStreamWindow;
  std::uint32_t recv_window_ = kInitialStreamWindow;  // what the peer may still send
  // Upper bound for unread bytes plus the credit the peer still holds; it grows while the reader
  // keeps up.
  std::uint32_t target_window_ = kInitialStreamWindow;
  RingBuffer recv_buf_;
  // A reader waiting with its buffer: arriving data lands there directly.
  std::span<std::byte> pending_read_;
  // Bytes Deliver has put into pending_read_. Still 0 after a wake-up means the state changed and
  // no data came.
  std::size_t pending_filled_ = 0;
  bool read_waiting_ = false;
  Signal read_signal_;
  Signal write_signal_;  // window, state
  // The one data frame of Write in the session's queue.
  bool send_done_ = false;
  // Valid once send_done_ is set. There is one slot, so a stream takes one Write at a time.
  errors::Result<void> send_result_;
  Signal send_signal_;
  asio::steady_timer timer_;  // open time-out, then close time-out
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  // The executor is taken from the member because the parameter has been moved from by then, which
  // needs conn_ to be declared before ex_. A client numbers its streams 1, 3, 5 and a server 2, 4,
  // 6, so both ends can open streams without agreeing on ids.
  SessionImpl(std::shared_ptr<AsyncStream> conn, const Config& cfg, bool client)
      : conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        cfg_(cfg),
        client_(client),
        next_id_(client ? 1 : 2),
        accept_signal_(ex_),
        open_signal_(ex_),
        done_signal_(ex_),
        writer_signal_(ex_),
        idle_signal_(ex_),
        write_timer_(ex_),
        rbuf_(kReadBufferSize),
        keepalive_timer_(ex_) {}

  // Kept out of the constructor because shared_from_this needs an owning shared_ptr to exist
  // already. The coroutines and their completion handlers hold the session, so it lives until its
  // loops have ended, even if the caller drops its pointer. An exception escaping a loop closes
  // the session.
  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(ex_, [self]() { return self->RecvLoop(); }, [self](std::exception_ptr e) {
      if (e) self->CloseWith(errors::Error("internal error"));
    });
    asio::co_spawn(ex_, [self]() { return self->SendLoop(); }, [self](std::exception_ptr e) {
      if (e) self->CloseWith(errors::Error("internal error"));
    });
    if (cfg_.EnableKeepAlive) {
      asio::co_spawn(ex_, [self]() { return self->KeepAlive(); }, [self](std::exception_ptr e) {
        if (e) self->CloseWith(errors::Error("internal error"));
      });
    }
  }

  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<errors::Result<std::shared_ptr<Stream>>> OpenStream() override;
  asio::awaitable<errors::Result<std::shared_ptr<Stream>>> AcceptStream() override;
  asio::awaitable<errors::Result<Duration>> Ping() override;
  // Streams already open carry on; from here IncomingStream resets new ones. The dispatch moves
  // the work onto the session's executor when called from elsewhere.
  void GoAway() override {
    asio::dispatch(ex_, [self = shared_from_this()] {
      self->local_goaway_ = true;
      self->QueueControl({.type = FrameType::kGoAway, .length = std::uint32_t(GoAwayCode::kNormal)});
    });
  }
  void Close() override {
    asio::dispatch(ex_, [self = shared_from_this()] { self->CloseWith(errors::Error(std::string(kErrSessionShutdown))); });
  }
  // Reads the atomic copy of closed_, so it may be asked from another thread.
  bool IsClosed() const override { return closed_flag_.load(); }
  asio::awaitable<void> Wait() override {
    auto self = shared_from_this();
    while (!closed_) co_await done_signal_.Wait();
  }
  // Set by CloseWith, so it tells something only after the session closed. Like NumStreams it
  // reads unguarded state and belongs on the executor.
  errors::Error CloseReason() const override { return close_reason_; }
  std::size_t NumStreams() const override { return streams_.size(); }

 private:
  friend class StreamImpl;

  // The payload is a view of the writer's own buffer, which has to stay valid until the owner's
  // SendDone. Control frames have neither payload nor owner.
  struct Item {
    HeaderBytes hdr;
    std::span<const std::byte> data;
    std::shared_ptr<StreamImpl> owner;  // a data frame whose Write waits
  };

  // Shared by the Ping coroutine, the pings_ map and the timer's handler, so a handler that runs
  // late still finds it alive.
  struct PingWait {
    explicit PingWait(const asio::any_io_executor& ex) : signal(ex), timer(ex) {}
    Signal signal;
    asio::steady_timer timer;
    bool answered = false;
    bool timed_out = false;
  };

  // After the close the frame is dropped silently. If a Drain is running, its loop picks the frame
  // up; otherwise the notify gets the send loop to write it.
  void QueueControl(const Header& h) {
    if (closed_) return;
    queue_.push_back(Item{EncodeHeader(h), {}, nullptr});
    writer_signal_.Notify();
  }
  // The caller's Write writes the queue itself when the connection is idle.
  void QueueData(const Header& h, std::span<const std::byte> data, std::shared_ptr<StreamImpl> owner) {
    // Answered at once, since nothing would drain the queue any more and the Write would wait for
    // ever.
    if (closed_) {
      owner->SendDone(Fail(std::string(kErrSessionShutdown)));
      return;
    }
    queue_.push_back(Item{EncodeHeader(h), data, std::move(owner)});
  }
  void SendReset(std::uint32_t id) {
    QueueControl({.type = FrameType::kWindowUpdate, .flags = kFlagRST, .stream_id = id});
  }
  // For a fault of the peer: the session ends once this frame is out.
  void SendGoAwayNow(GoAwayCode code) {
    QueueControl({.type = FrameType::kGoAway, .length = std::uint32_t(code)});
    flush_before_close_ = true;
  }

  // Erasing may release the last reference to the stream, so callers that use it afterwards must
  // hold their own.
  void RemoveStream(std::uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // A stream that goes before its ACK gives its place in the open backlog back here; otherwise
    // each such stream would lower the number OpenStream allows for good.
    if (it->second->unacked_) {
      it->second->unacked_ = false;
      --unacked_;
      open_signal_.Notify();
    }
    it->second->timer_.cancel();
    streams_.erase(it);
  }

  // The first caller decides the reason; later calls do nothing. The flags are set before anything
  // is woken or failed, so code that runs as a result already sees a closed session.
  void CloseWith(errors::Error why) {
    if (closed_) return;
    closed_ = true;
    closed_flag_ = true;
    close_reason_ = std::move(why);
    conn_->Close();
    // Moved out first, so that the map is empty while the streams are told.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) s->SessionEnded();
    accept_q_.clear();
    // Covers only frames not yet picked up. Those in batch_ belong to the running Drain, which
    // answers their owners when its write returns.
    for (auto& item : queue_) {
      if (item.owner) item.owner->SendDone(Fail(std::string(kErrSessionShutdown)));
    }
    queue_.clear();
    for (auto& [id, p] : pings_) p->signal.Notify();
    write_timer_.cancel();
    keepalive_timer_.cancel();
    writer_signal_.Notify();
    idle_signal_.Notify();
    accept_signal_.Notify();
    open_signal_.Notify();
    done_signal_.Notify();
  }

  asio::awaitable<void> RecvLoop();
  asio::awaitable<errors::Result<void>> RecvFrames();
  asio::awaitable<errors::Result<void>> Fill(std::size_t n);
  asio::awaitable<errors::Result<void>> HandleStreamFrame(const Header& h);
  asio::awaitable<errors::Result<void>> Discard(std::size_t n);
  // Bytes read and not parsed yet; reads more when none are left.
  asio::awaitable<errors::Result<std::size_t>> Unparsed();
  void HandlePing(const Header& h);
  errors::Result<void> HandleGoAway(const Header& h);
  // The stream the peer opens, or none when it was refused (and reset).
  errors::Result<std::shared_ptr<StreamImpl>> IncomingStream(std::uint32_t id);

  asio::awaitable<void> SendLoop();
  // Writes batches until the queue is empty; run by whoever finds the
  // connection idle (a stream's Write, or the send loop for control frames).
  asio::awaitable<void> Drain();
  void ArmWriteWatchdog(Clock::time_point deadline);
  void BuildBatch();
  asio::awaitable<void> KeepAlive();

  std::shared_ptr<AsyncStream> conn_;
  asio::any_io_executor ex_;
  const Config cfg_;
  const bool client_;

  std::uint32_t next_id_;
  std::unordered_map<std::uint32_t, std::shared_ptr<StreamImpl>> streams_;
  std::vector<std::shared_ptr<StreamImpl>> accept_q_;  // in arrival order
  Signal accept_signal_;
  // Streams opened here whose ACK is outstanding; OpenStream holds it to AcceptBacklog.
  int unacked_ = 0;
  Signal open_signal_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;

  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  errors::Error close_reason_;
  Signal done_signal_;

  // Send side: frames in order; the writer swaps them out in one batch.
  std::vector<Item> queue_;
  // The frames being written. Swapping it with queue_ lets both vectors keep their capacity.
  std::vector<Item> batch_;
  std::unique_ptr<std::byte[]> coalesce_;
  std::size_t coalesce_cap_ = 0;
  // Points into coalesce_ and into the writers' buffers, so neither may change until WriteV
  // returns.
  std::vector<std::span<const std::byte>> iov_;
  Signal writer_signal_;
  // True while a Drain runs; it keeps a second one from using batch_ and iov_ at the same time.
  bool writing_ = false;
  Clock::time_point write_started_;
  bool watchdog_armed_ = false;
  Signal idle_signal_;  // the queue ran empty
  bool flush_before_close_ = false;
  asio::steady_timer write_timer_;

  // Receive side.
  std::vector<std::byte> rbuf_;
  // The bytes from rpos_ up to rend_ are read and not parsed yet.
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;

  std::uint32_t ping_id_ = 0;
  std::map<std::uint32_t, std::shared_ptr<PingWait>> pings_;
  asio::steady_timer keepalive_timer_;
};

// ---- stream ----

StreamImpl::StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id, bool opened_here)
    : session_(std::move(session)),
      id_(id),
      unacked_(opened_here),
      read_signal_(session_->ex_),
      write_signal_(session_->ex_),
      send_signal_(session_->ex_),
      timer_(session_->ex_) {}

asio::any_io_executor StreamImpl::GetExecutor() { return session_->ex_; }

// Buffered bytes are handed out before any state is looked at, so data that came ahead of a FIN, a
// reset or the session's end is still read. There is one pending buffer, so a stream takes one
// ReadSome at a time.
asio::awaitable<errors::Result<std::size_t>> StreamImpl::ReadSome(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return std::size_t{0};
  while (true) {
    if (recv_buf_.size() > 0) {
      std::size_t n = recv_buf_.Pop(buf);
      MaybeSendWindowUpdate();
      co_return n;
    }
    if (read_closed_) co_return Fail(std::string(kErrStreamClosed));
    if (reset_) co_return Fail(std::string(kErrStreamReset));
    if (remote_closed_) co_return Fail(errors::Eof());
    if (dead_) co_return Fail(std::string(kErrSessionShutdown));
    // Lends the caller's buffer to Deliver, which fills it while this coroutine is suspended; the
    // buffer must stay valid until then.
    pending_read_ = buf;
    pending_filled_ = 0;
    read_waiting_ = true;
    co_await read_signal_.Wait();
    read_waiting_ = false;
    std::size_t n = pending_filled_;
    pending_read_ = {};
    pending_filled_ = 0;
    // With no bytes the wake-up came from a close, a reset or the session's end, and the loop goes
    // round to find out which.
    if (n > 0) {
      MaybeSendWindowUpdate();
      co_return n;
    }
  }
}

// Cuts the buffer into data frames and waits for each to be written before queueing the next,
// because the queued frame points into the caller's buffer. Success means the connection took the
// bytes, not that the peer read them.
asio::awaitable<errors::Result<void>> StreamImpl::Write(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  while (!buf.empty()) {
    while (true) {
      if (local_closed_) co_return Fail(std::string(kErrStreamClosed));
      if (reset_) co_return Fail(std::string(kErrStreamReset));
      if (dead_) co_return Fail(std::string(kErrSessionShutdown));
      if (send_window_ > 0) break;
      co_await write_signal_.Wait();
    }
    // A 600 KiB write on a fresh stream sends 256 KiB, which uses up the window, and then waits
    // for credit. Given plenty of it, the rest goes as 256 KiB and 88 KiB.
    std::size_t n = std::min<std::size_t>({buf.size(), std::size_t(send_window_), kMaxFramePayload});
    send_window_ -= n;
    // Must be cleared before queueing: on a closed session QueueData calls SendDone straight away,
    // and clearing afterwards would lose that answer.
    send_done_ = false;
    session_->QueueData({.type = FrameType::kData, .stream_id = id_, .length = std::uint32_t(n)},
                        buf.first(n), self);
    // When another coroutine is already draining, its loop takes this frame along and SendDone
    // wakes us.
    if (!session_->writing_) co_await session_->Drain();
    while (!send_done_) co_await send_signal_.Wait();
    // Earlier frames of this buffer may have gone out; the error does not say how much.
    if (!send_result_) co_return send_result_;
    buf = buf.subspan(n);
  }
  co_return errors::Result<void>{};
}

void StreamImpl::SendDone(const errors::Result<void>& r) {
  send_result_ = r;
  send_done_ = true;
  send_signal_.Notify();
}

void StreamImpl::Close() {
  asio::dispatch(session_->ex_, [self = shared_from_this()] { self->CloseHere(true); });
}

void StreamImpl::CloseWrite() {
  asio::dispatch(session_->ex_, [self = shared_from_this()] { self->CloseHere(false); });
}

// Shared by Close and CloseWrite. Calling Close after CloseWrite just ends the reads, since the
// FIN is sent once. A data frame already queued goes out ahead of the FIN, and a Write with more
// to send fails before its next frame.
void StreamImpl::CloseHere(bool end_reads) {
  if (end_reads && !read_closed_) {
    read_closed_ = true;
    recv_buf_.Clear();
    read_signal_.Notify();
  }
  if (local_closed_ || reset_ || dead_) return;
  local_closed_ = true;
  session_->QueueControl({.type = FrameType::kWindowUpdate, .flags = kFlagFIN, .stream_id = id_});
  if (remote_closed_) {
    session_->RemoveStream(id_);
  } else {
    // Takes the place of a running open time-out. After CloseWrite too, the peer has this long to
    // close its half before the stream is reset.
    StartTimer(session_->cfg_.StreamCloseTimeout, false);
  }
  WakeAll();
}

// Setting the expiry cancels the wait before it, whose handler then leaves on its error code, so a
// stream has one time-out running at a time. The weak pointer keeps a pending timer from holding
// the stream alive.
void StreamImpl::StartTimer(Duration d, bool open) {
  timer_.expires_after(d);
  std::weak_ptr<StreamImpl> weak = shared_from_this();
  timer_.async_wait([weak, open](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->dead_) return;
    auto& session = *self->session_;
    if (open) {
      // A missing ACK ends the whole session, not this stream alone.
      if (self->unacked_) session.CloseWith(errors::Error(std::string(kErrStreamOpenTimeout)));
      return;
    }
    if (self->FullyClosed()) return;
    // The peer never closed its half: give the stream up.
    self->reset_ = true;
    session.SendReset(self->id_);
    session.RemoveStream(self->id_);
    self->WakeAll();
  });
}

void StreamImpl::HandleAck() {
  // A repeated ACK must not lower the session's count twice.
  if (!unacked_) return;
  unacked_ = false;
  --session_->unacked_;
  session_->open_signal_.Notify();
  // Once we have closed, the timer is the close time-out and has to keep running.
  if (!local_closed_) timer_.cancel();
}

// A reset wins over a FIN in the same frame. The caller holds the stream, so RemoveStream cannot
// destroy it in the middle of this call.
void StreamImpl::HandleFinRst(std::uint16_t flags) {
  if (flags & kFlagRST) {
    reset_ = true;
    session_->RemoveStream(id_);
    WakeAll();
    return;
  }
  if ((flags & kFlagFIN) && !remote_closed_) {
    // Bytes still buffered stay readable through the reader's own reference, even when the stream
    // now leaves the map.
    remote_closed_ = true;
    if (local_closed_) session_->RemoveStream(id_);
    WakeAll();
  }
}

void StreamImpl::AddSendWindow(std::uint32_t delta) {
  // SYN, ACK, FIN and RST travel in window updates without credit, which need not wake a writer.
  if (delta == 0) return;
  send_window_ += delta;
  write_signal_.Notify();
}

void StreamImpl::Deliver(std::span<const std::byte> data) {
  // Data for a stream nobody reads any more is dropped without credit; the
  // peer stops at our FIN.
  if (read_closed_ || reset_) return;
  // With a reader waiting for 4096 bytes, 10000 arriving bytes split into 4096 for its buffer and
  // 5904 for the ring. If more arrives before the reader resumes, the ring is no longer empty and
  // the new bytes queue behind it, which keeps them in order.
  if (read_waiting_ && recv_buf_.size() == 0 && pending_filled_ < pending_read_.size()) {
    std::size_t n = std::min(data.size(), pending_read_.size() - pending_filled_);
    std::memcpy(pending_read_.data() + pending_filled_, data.data(), n);
    pending_filled_ += n;
    data = data.subspan(n);
  }
  if (!data.empty()) recv_buf_.Push(data);
  read_signal_.Notify();
}

// Gives credit back once the reader has freed at least half the target, so that small reads do not
// each cost a frame.
void StreamImpl::MaybeSendWindowUpdate() {
  if (read_closed_ || remote_closed_ || reset_ || dead_) return;
  // Unread bytes plus open credit never exceed the target, so the unsigned subtraction does not
  // wrap.
  auto delta = [&] { return target_window_ - std::uint32_t(recv_buf_.size()) - recv_window_; };
  if (delta() < target_window_ / 2) return;
  // The reader keeps up: let the peer send more at a time.
  target_window_ = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(target_window_) * 2, session_->cfg_.MaxStreamWindowSize));
  // Worked out again with the raised target. With 140000 of the first 262144 bytes received and
  // read, 122144 credit is left; the target doubles to 524288 if the maximum allows, and 402144 is
  // granted.
  std::uint32_t d = delta();
  recv_window_ += d;
  session_->QueueControl({.type = FrameType::kWindowUpdate, .stream_id = id_, .length = d});
}

void StreamImpl::SessionEnded() {
  dead_ = true;
  timer_.cancel();
  WakeAll();
}

void StreamImpl::WakeAll() {
  read_signal_.Notify();
  write_signal_.Notify();
}

// ---- session ----

asio::awaitable<errors::Result<std::shared_ptr<Stream>>> SessionImpl::OpenStream() {
  auto self = shared_from_this();
  while (true) {
    if (closed_) co_return Fail(std::string(kErrSessionShutdown));
    if (remote_goaway_) co_return Fail(std::string(kErrRemoteGoAway));
    // Nothing suspends between this check and the increment below, so several callers woken
    // together cannot overshoot the backlog.
    if (unacked_ < cfg_.AcceptBacklog) break;
    co_await open_signal_.Wait();
  }
  // Keeps the addition below from wrapping round to used ids: a client's last id is 4294967293,
  // and the next call is refused.
  if (next_id_ > std::numeric_limits<std::uint32_t>::max() - 2) co_return Fail(std::string(kErrStreamsExhausted));
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto s = std::make_shared<StreamImpl>(self, id, true);
  streams_.emplace(id, s);
  ++unacked_;
  // The stream is returned without waiting for the ACK; data written at once follows the SYN
  // through the same queue.
  QueueControl({.type = FrameType::kWindowUpdate, .flags = kFlagSYN, .stream_id = id});
  s->StartTimer(cfg_.StreamOpenTimeout, true);
  co_return std::shared_ptr<Stream>(std::move(s));
}

asio::awaitable<errors::Result<std::shared_ptr<Stream>>> SessionImpl::AcceptStream() {
  auto self = shared_from_this();
  while (accept_q_.empty()) {
    if (closed_) co_return Fail(std::string(kErrSessionShutdown));
    co_await accept_signal_.Wait();
  }
  auto s = accept_q_.front();
  accept_q_.erase(accept_q_.begin());
  // The ACK is sent when the application takes the stream, not when the SYN arrives. A stream
  // reset while it was queued is still returned, and its reads report the reset after any buffered
  // bytes.
  if (!s->reset_ && !s->dead_) {
    QueueControl({.type = FrameType::kWindowUpdate, .flags = kFlagACK, .stream_id = s->id_});
  }
  co_return std::shared_ptr<Stream>(std::move(s));
}

// The id travels in the length field and comes back in the answer, which is how HandlePing finds
// the waiting call. The answer has ConnectionWriteTimeout to arrive.
asio::awaitable<errors::Result<Duration>> SessionImpl::Ping() {
  auto self = shared_from_this();
  if (closed_) co_return Fail(std::string(kErrSessionShutdown));
  std::uint32_t id = ping_id_++;
  auto wait = std::make_shared<PingWait>(ex_);
  pings_[id] = wait;
  auto start = Clock::now();
  QueueControl({.type = FrameType::kPing, .flags = kFlagSYN, .length = id});
  wait->timer.expires_after(cfg_.ConnectionWriteTimeout);
  wait->timer.async_wait([wait](boost::system::error_code ec) {
    if (ec) return;
    wait->timed_out = true;
    wait->signal.Notify();
  });
  while (!wait->answered && !wait->timed_out && !closed_) co_await wait->signal.Wait();
  wait->timer.cancel();
  pings_.erase(id);
  // Checked before closed_, so an answer that did arrive counts even if the session has closed
  // since.
  if (wait->answered) co_return Clock::now() - start;
  if (closed_) co_return Fail(std::string(kErrSessionShutdown));
  co_return Fail(std::string(kErrPingTimeout));
}

// The interval starts when the previous ping is done, so keep-alive pings never overlap.
asio::awaitable<void> SessionImpl::KeepAlive() {
  auto self = shared_from_this();
  while (!closed_) {
    keepalive_timer_.expires_after(cfg_.KeepAliveInterval);
    co_await keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // CloseWith cancels the timer to end this wait early.
    if (closed_) break;
    auto r = co_await Ping();
    if (!r && !closed_) CloseWith(errors::Error(std::string(kErrKeepAliveTimeout)));
  }
}

asio::awaitable<void> SessionImpl::RecvLoop() {
  auto self = shared_from_this();
  auto r = co_await RecvFrames();
  // The write time-out bounds this wait.
  while (flush_before_close_ && !closed_ && (writing_ || !queue_.empty())) co_await idle_signal_.Wait();
  // RecvFrames returns only with an error. If the session is closed already, this call changes
  // nothing and the first reason stands.
  CloseWith(r.error());
}

// Makes at least n bytes available in one piece from rpos_, for headers that straddle two reads.
// Leftover bytes move to the front first, so that there is room behind them; after that rend_
// alone is the number held.
asio::awaitable<errors::Result<void>> SessionImpl::Fill(std::size_t n) {
  if (rend_ - rpos_ >= n) co_return errors::Result<void>{};
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < n) {
    // Offers all the free space, so one read may bring in many frames; the surplus is parsed in
    // later rounds.
    auto got = co_await conn_->ReadSome(std::span(rbuf_).subspan(rend_));
    if (!got) co_return Fail(got.error());
    rend_ += *got;
  }
  co_return errors::Result<void>{};
}

// Each round must consume exactly one frame, header and payload, because the next header is taken
// from wherever rpos_ then stands.
asio::awaitable<errors::Result<void>> SessionImpl::RecvFrames() {
  while (!closed_) {
    auto filled = co_await Fill(kHeaderSize);
    if (!filled) co_return filled;
    Header h = DecodeHeader(std::span<const std::byte, kHeaderSize>(rbuf_.data() + rpos_, kHeaderSize));
    rpos_ += kHeaderSize;
    if (h.version != kProtoVersion) {
      SendGoAwayNow(GoAwayCode::kProtocolError);
      co_return Fail(std::string(kErrInvalidVersion));
    }
    errors::Result<void> r;
    switch (h.type) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        r = co_await HandleStreamFrame(h);
        break;
      case FrameType::kPing:
        HandlePing(h);
        break;
      case FrameType::kGoAway:
        r = HandleGoAway(h);
        break;
      default:
        SendGoAwayNow(GoAwayCode::kProtocolError);
        co_return Fail(std::string(kErrInvalidMsgType));
    }
    if (!r) co_return r;
  }
  co_return Fail(close_reason_);
}

errors::Result<std::shared_ptr<StreamImpl>> SessionImpl::IncomingStream(std::uint32_t id) {
  // The peer's ids have the other parity than ours.
  bool ours = (id % 2 == 1) == client_;
  // For a client, id 3 is odd and therefore its own, so a peer opening it breaks the protocol, as
  // does id 0 or an id still in use. That ends the session.
  if (id == 0 || ours || streams_.contains(id)) {
    SendGoAwayNow(GoAwayCode::kProtocolError);
    return Fail(std::string(kErrDuplicateStream));
  }
  // Here the peer loses just this stream: the null pointer is a successful result, so the session
  // goes on.
  if (local_goaway_ || accept_q_.size() >= std::size_t(cfg_.AcceptBacklog)) {
    SendReset(id);
    return std::shared_ptr<StreamImpl>();
  }
  auto s = std::make_shared<StreamImpl>(shared_from_this(), id, false);
  streams_.emplace(id, s);
  accept_q_.push_back(s);
  accept_signal_.Notify();
  return s;
}

asio::awaitable<errors::Result<void>> SessionImpl::HandleStreamFrame(const Header& h) {
  std::shared_ptr<StreamImpl> s;
  bool refused = false;
  if (h.flags & kFlagSYN) {
    auto in = IncomingStream(h.stream_id);
    if (!in) co_return Fail(in.error());
    s = std::move(*in);
    refused = !s;
  } else if (auto it = streams_.find(h.stream_id); it != streams_.end()) {
    s = it->second;
  }
  if (!s) {
    // A stream we do not know (never opened, reset or refused): its data is
    // skipped and the peer told to stop.
    if (h.type == FrameType::kData && h.length > 0) {
      // The payload has to be consumed even though nobody wants it, or its bytes would be parsed
      // as the next header.
      auto skipped = co_await Discard(h.length);
      if (!skipped) co_return skipped;
    }
    // A refused stream has had its reset from IncomingStream, and a reset is not answered with
    // another. Window updates for an unknown stream are ignored.
    if (!refused && !(h.flags & kFlagRST) && h.type == FrameType::kData) SendReset(h.stream_id);
    co_return errors::Result<void>{};
  }
  if (h.flags & kFlagACK) s->HandleAck();
  if (h.type == FrameType::kWindowUpdate) {
    s->AddSendWindow(h.length);
    s->HandleFinRst(h.flags);
    co_return errors::Result<void>{};
  }
  // The whole frame is checked before any payload is taken, so the subtraction in the loop cannot
  // wrap.
  if (h.length > s->recv_window_) {
    SendGoAwayNow(GoAwayCode::kProtocolError);
    co_return Fail(std::string(kErrRecvWindowExceeded));
  }
  std::size_t left = h.length;
  while (left > 0) {
    auto avail = co_await Unparsed();
    if (!avail) co_return Fail(avail.error());
    std::size_t n = std::min(left, *avail);
    // Credit is used up as bytes arrive, so that a reader taking the first
    // part of a long frame never gives back what has not come yet.
    s->recv_window_ -= std::uint32_t(n);
    // Deliver copies the bytes out, so the next Unparsed may overwrite the read buffer.
    s->Deliver(std::span<const std::byte>(rbuf_.data() + rpos_, n));
    rpos_ += n;
    left -= n;
  }
  s->HandleFinRst(h.flags);
  co_return errors::Result<void>{};
}

// Refills only when everything is parsed, so it can start again at the front without moving bytes.
asio::awaitable<errors::Result<std::size_t>> SessionImpl::Unparsed() {
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
    auto got = co_await conn_->ReadSome(std::span(rbuf_));
    if (!got) co_return Fail(got.error());
    rend_ = *got;
  }
  co_return rend_ - rpos_;
}

asio::awaitable<errors::Result<void>> SessionImpl::Discard(std::size_t n) {
  while (n > 0) {
    auto avail = co_await Unparsed();
    if (!avail) co_return Fail(avail.error());
    std::size_t k = std::min(n, *avail);
    rpos_ += k;
    n -= k;
  }
  co_return errors::Result<void>{};
}

void SessionImpl::HandlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    QueueControl({.type = FrameType::kPing, .flags = kFlagACK, .length = h.length});
    return;
  }
  if (h.flags & kFlagACK) {
    auto it = pings_.find(h.length);
    // The answer to a ping that already timed out finds no entry and is dropped.
    if (it == pings_.end()) return;
    it->second->answered = true;
    it->second->signal.Notify();
  }
}

// A normal go-away only stops new streams from being opened here. The other codes become the error
// with which RecvLoop closes the session.
errors::Result<void> SessionImpl::HandleGoAway(const Header& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::kNormal:
      remote_goaway_ = true;
      open_signal_.Notify();
      return {};
    case GoAwayCode::kProtocolError:
      return Fail(std::string(kErrRemoteProtocolError));
    case GoAwayCode::kInternalError:
      return Fail(std::string(kErrRemoteInternalError));
  }
  return Fail("remote sent go away with unknown code " + std::to_string(h.length));
}

void SessionImpl::BuildBatch() {
  std::size_t need = 0;
  // The buffer is sized for the whole batch beforehand, because iov_ points into it and growing it
  // halfway would leave those pointers dangling.
  for (const auto& it : batch_) need += kHeaderSize + (it.data.size() <= kCopyLimit ? it.data.size() : 0);
  if (need > coalesce_cap_) {
    coalesce_cap_ = std::max(need, std::size_t(64 * 1024));
    coalesce_ = std::make_unique_for_overwrite<std::byte[]>(coalesce_cap_);
  }
  iov_.clear();
  std::byte* base = coalesce_.get();
  std::size_t pos = 0;
  std::size_t run = 0;
  for (const auto& it : batch_) {
    std::memcpy(base + pos, it.hdr.data(), kHeaderSize);
    pos += kHeaderSize;
    if (it.data.size() <= kCopyLimit) {
      if (!it.data.empty()) std::memcpy(base + pos, it.data.data(), it.data.size());
      pos += it.data.size();
      continue;
    }
    // Closes the run of copied bytes and puts the large payload after it. Frames with 100, 20000
    // and 0 bytes give three pieces: 124 copied bytes (two headers and the first payload), the
    // 20000 from the writer's buffer, and the last 12-byte header.
    iov_.emplace_back(base + run, pos - run);
    iov_.push_back(it.data);
    run = pos;
  }
  if (pos > run) iov_.emplace_back(base + run, pos - run);
}

asio::awaitable<void> SessionImpl::SendLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    // While a stream's Write is draining, it also takes the control frames, so this loop just
    // waits.
    if (queue_.empty() || writing_) {
      co_await writer_signal_.Wait();
      continue;
    }
    co_await Drain();
  }
}

// Frames queued during a write go out together in the next round, so a Write that drains may also
// carry other streams' frames before it returns.
asio::awaitable<void> SessionImpl::Drain() {
  auto self = shared_from_this();
  writing_ = true;
  while (!queue_.empty() && !closed_) {
    std::swap(queue_, batch_);
    BuildBatch();
    write_started_ = Clock::now();
    ArmWriteWatchdog(write_started_ + cfg_.ConnectionWriteTimeout);
    auto r = co_await conn_->WriteV(iov_);
    errors::Result<void> done = r;
    // A write that failed because the session was closed reports the shutdown and not the
    // connection's own error.
    if (!r && closed_) done = Fail(std::string(kErrSessionShutdown));
    for (auto& it : batch_) {
      if (it.owner) it.owner->SendDone(done);
    }
    batch_.clear();
    // Comes after the owners were answered, so that they get the write's error.
    if (!r) CloseWith(r.error());
  }
  writing_ = false;
  idle_signal_.Notify();
}

void SessionImpl::ArmWriteWatchdog(Clock::time_point deadline) {
  // One timer for many writes: it is set again only when it fires, so a
  // busy connection does not re-arm a timer per write.
  if (watchdog_armed_) return;
  watchdog_armed_ = true;
  write_timer_.expires_at(deadline);
  std::weak_ptr<SessionImpl> weak = shared_from_this();
  write_timer_.async_wait([weak](boost::system::error_code ec) {
    auto s = weak.lock();
    if (!s) return;
    s->watchdog_armed_ = false;
    // With no write in progress the watchdog stays off until the next batch arms it.
    if (ec || s->closed_ || !s->writing_) return;
    // The deadline follows the latest write: with a 10 s limit, a timer armed at 0 s fires at 10
    // s, finds a write begun at 7 s and is set again for 17 s.
    auto due = s->write_started_ + s->cfg_.ConnectionWriteTimeout;
    if (Clock::now() >= due) {
      s->CloseWith(errors::Error(std::string(kErrConnectionWriteTimeout)));
    } else {
      s->ArmWriteWatchdog(due);
    }
  });
}

}  // namespace

// Dropping the returned pointer does not end the session, as its coroutines hold it; Close, or a
// failure of the connection, does.
errors::Result<std::shared_ptr<Session>> Client(std::shared_ptr<AsyncStream> conn, const Config& cfg) {
  auto ok = VerifyConfig(cfg);
  if (!ok) return Fail(ok.error());
  auto s = std::make_shared<SessionImpl>(std::move(conn), cfg, true);
  s->Start();
  return s;
}

// Differs from Client only in the parity of the ids it gives out and expects.
errors::Result<std::shared_ptr<Session>> Server(std::shared_ptr<AsyncStream> conn, const Config& cfg) {
  auto ok = VerifyConfig(cfg);
  if (!ok) return Fail(ok.error());
  auto s = std::make_shared<SessionImpl>(std::move(conn), cfg, false);
  s->Start();
  return s;
}

}  // namespace tadmin::common::zel::pkg::yamux
