/*
 * Serves the accepting side of a stream multiplexer over one connection. ReadLoop parses 12-byte
 * frame headers, creates a Stream for each SYN and copies payload into that stream's buffer, while
 * Accept hands new streams out in arrival order. Writers append frames to out_, which WriteLoop
 * sends in batches. Shared state has no locks, so calls must not run in parallel with the loops on
 * the connection's executor. Start needs the server to be owned by a shared_ptr already.
 */
#include "tests/relay_double/mux_server.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tests::relay_double {

namespace asio = boost::asio;
using errors::Fail;

namespace {

// Starting credit in both directions; only the receive side grows from here.
constexpr std::uint32_t kWindow = 256 * 1024;
// How far a stream's receive window grows, as the client's own does.
constexpr std::uint32_t kMaxWindow = 6 * 1024 * 1024;
// The most one data frame carries.
constexpr std::size_t kMaxFrame = 256 * 1024;
// A writer waits while this much is queued for the connection.
constexpr std::size_t kQueueHigh = 1024 * 1024;
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr int kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
constexpr int kSyn = 1, kAck = 2, kFin = 4, kRst = 8;

std::uint32_t Be32(const std::byte* b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b);
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Every timer here never expires: a cancel wakes all its waiters, which
// check their condition again.
asio::awaitable<void> Wait(asio::steady_timer& t) { co_await t.async_wait(asio::as_tuple(asio::use_awaitable)); }

constexpr auto kNever = std::chrono::steady_clock::time_point::max();

}  // namespace

// One multiplexed stream. It owns a reference to the server while the server's map owns one to it,
// a cycle that Forget or End breaks.
class MuxServer::Stream final : public AsyncStream {
 public:
  Stream(std::shared_ptr<MuxServer> s, std::uint32_t id) : s_(std::move(s)), id_(id), wake_(s_->conn_->GetExecutor(), kNever) {}

  asio::any_io_executor GetExecutor() override { return s_->conn_->GetExecutor(); }

  // Buffered bytes come before any end state, so data that arrived ahead of a FIN, a reset or the
  // connection's end can still be read.
  asio::awaitable<errors::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override {
    auto keep = s_;
    while (Unread() == 0 && !fin_ && !reset_ && !closed_ && !s_->closed_) co_await Wait(wake_);
    if (std::size_t avail = Unread(); avail > 0) {
      std::size_t n = std::min(buf.size(), avail);
      std::memcpy(buf.data(), in_.data() + head_, n);
      head_ += n;
      if (head_ == in_.size()) in_.clear(), head_ = 0;
      consumed_ += n;
      // Credit goes back once half the window is consumed. With target_ at 256 KiB, reading 128
      // KiB doubles it to 512 KiB and grants 128 + 256 = 384 KiB. At the 6 MiB cap the growth term
      // is zero.
      if (consumed_ >= target_ / 2 && !closed_) {
        // The reader keeps up: the credit given back grows the window too.
        std::uint32_t grown = std::min(target_ * 2, kMaxWindow);
        s_->SendFrame(kWindowUpdate, 0, id_, std::uint32_t(consumed_) + (grown - target_));
        target_ = grown;
        consumed_ = 0;
      }
      co_return n;
    }
    if (reset_) co_return Fail("stream reset");
    if (fin_) co_return Fail(errors::Eof());
    co_return Fail("stream closed");
  }

  // Returns once the bytes are queued, not once they are sent. A FIN from the peer does not stop
  // writing, since each direction ends separately.
  asio::awaitable<errors::Result<void>> Write(std::span<const std::byte> buf) override {
    auto keep = s_;
    while (!buf.empty()) {
      while ((window_ == 0 || s_->out_.size() >= kQueueHigh) && !reset_ && !closed_ && !s_->closed_) {
        // Missing credit is announced on wake_, a full queue on drained_; either way the loop
        // checks both conditions again.
        co_await Wait(window_ == 0 ? wake_ : s_->drained_);
      }
      if (reset_ || closed_ || s_->closed_) co_return Fail("stream closed");
      std::size_t n = std::min({buf.size(), std::size_t(window_), kMaxFrame});
      window_ -= n;
      s_->SendFrame(kData, 0, id_, std::uint32_t(n), buf.first(n));
      buf = buf.subspan(n);
    }
    co_return errors::Result<void>{};
  }

  // Sends FIN on an empty window update. The map entry stays until the peer's FIN or a reset
  // arrives, unless that FIN is already here.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    s_->SendFrame(kWindowUpdate, kFin, id_, 0);
    wake_.cancel();
    if (fin_) s_->Forget(id_);
  }

 private:
  friend class MuxServer;
  std::size_t Unread() const { return in_.size() - head_; }
  void Deliver(std::span<const std::byte> data) {
    if (closed_ || reset_) return;
    // Taken bytes are erased only when they make up at least half the buffer, so small reads do
    // not each move the rest.
    if (head_ > 0 && head_ >= in_.size() / 2) {
      in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
    in_.insert(in_.end(), data.begin(), data.end());
  }

  std::shared_ptr<MuxServer> s_;
  std::uint32_t id_;
  asio::steady_timer wake_;  // data, window, state; one reader and one writer wait
  std::vector<std::byte> in_;
  std::size_t head_ = 0;  // what the reader took of in_
  std::size_t consumed_ = 0;
  std::uint32_t target_ = kWindow;
  std::uint64_t window_ = kWindow;
  bool fin_ = false, reset_ = false, closed_ = false;
};

MuxServer::MuxServer(std::shared_ptr<AsyncStream> conn)
    : conn_(std::move(conn)),
      write_wake_(conn_->GetExecutor(), kNever),
      drained_(conn_->GetExecutor(), kNever),
      accept_wake_(conn_->GetExecutor(), kNever),
      rbuf_(kReadBuffer) {}

void MuxServer::Start() {
  auto self = shared_from_this();
  asio::co_spawn(conn_->GetExecutor(), [self]() { return self->ReadLoop(); }, asio::detached);
  asio::co_spawn(conn_->GetExecutor(), [self]() { return self->WriteLoop(); }, asio::detached);
}

// Appends header and payload without suspending, so frames from different streams never
// interleave. length is separate from payload because window updates carry credit in it and pings
// a value to echo.
void MuxServer::SendFrame(int type, int flags, std::uint32_t id, std::uint32_t length,
                          std::span<const std::byte> payload) {
  if (closed_) return;
  unsigned char h[12] = {0, static_cast<unsigned char>(type), static_cast<unsigned char>(flags >> 8),
                         static_cast<unsigned char>(flags)};
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<unsigned char>(id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
  auto head = std::as_bytes(std::span(h));
  out_.insert(out_.end(), head.begin(), head.end());
  out_.insert(out_.end(), payload.begin(), payload.end());
  write_wake_.cancel();
}

asio::awaitable<void> MuxServer::WriteLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (out_.empty()) {
      co_await Wait(write_wake_);
      continue;
    }
    // Both buffers keep their capacity from batch to batch.
    batch_.swap(out_);
    // Frames queued during this write land in out_, leaving the buffer being written untouched.
    auto r = co_await conn_->Write(batch_);
    batch_.clear();
    drained_.cancel();
    if (!r) End();
  }
}

// Makes n contiguous bytes available at rpos_, or returns false when a read fails. With rpos_ 100,
// rend_ 105 and n 12, the 5 leftover bytes move to the front and reading continues at offset 5. n
// must not exceed the buffer size.
asio::awaitable<bool> MuxServer::Fill(std::size_t n) {
  if (rend_ - rpos_ >= n) co_return true;
  std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
  rend_ -= rpos_;
  rpos_ = 0;
  while (rend_ < n) {
    auto got = co_await conn_->ReadSome(std::span(rbuf_).subspan(rend_));
    if (!got) co_return false;
    rend_ += *got;
  }
  co_return true;
}

asio::awaitable<void> MuxServer::ReadLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (!co_await Fill(12)) break;
    // Points into rbuf_, so the fields must be decoded before the next Fill moves or overwrites
    // the bytes.
    const std::byte* h = rbuf_.data() + rpos_;
    rpos_ += 12;
    int type = int(h[1]);
    int flags = (int(h[2]) << 8) | int(h[3]);
    std::uint32_t id = Be32(h + 4), length = Be32(h + 8);
    if (h[0] != std::byte{0} || type > kGoAway) break;
    if (type == kPing) {
      if (flags & kSyn) SendFrame(kPing, kAck, 0, length);
      continue;
    }
    if (type == kGoAway) break;
    std::shared_ptr<Stream> s;
    if (flags & kSyn) {
      s = std::make_shared<Stream>(self, id);
      streams_[id] = s;
      accept_q_.push_back(s);
      SendFrame(kWindowUpdate, kAck, id, 0);
      accept_wake_.cancel();
    } else if (auto it = streams_.find(id); it != streams_.end()) {
      s = it->second;
    }
    if (type == kData) {
      // The payload goes to its stream as it arrives (none: skipped).
      std::size_t left = length;
      bool ok = true;
      while (left > 0) {
        // Refilling only when empty lets a payload exceed the buffer. Bytes for an unknown id are
        // consumed too, or the next header would be read from the wrong place.
        if (rpos_ == rend_ && !(ok = co_await Fill(1))) break;
        std::size_t n = std::min(left, rend_ - rpos_);
        if (s) s->Deliver(std::span(rbuf_).subspan(rpos_, n));
        rpos_ += n;
        left -= n;
      }
      if (!ok) break;
    }
    if (!s) continue;
    if (type == kWindowUpdate) s->window_ += length;
    // Flags are applied after the payload, so a data frame carrying FIN still delivers its bytes.
    if (flags & kFin) s->fin_ = true;
    if (flags & kRst) s->reset_ = true;
    s->wake_.cancel();
    if (s->reset_ || (s->fin_ && s->closed_)) Forget(id);
  }
  End();
}

// Yields null once the connection has ended; End also drops streams nobody accepted yet.
asio::awaitable<std::shared_ptr<AsyncStream>> MuxServer::Accept() {
  auto self = shared_from_this();
  while (accept_q_.empty() && !closed_) co_await Wait(accept_wake_);
  if (accept_q_.empty()) co_return nullptr;
  auto s = accept_q_.front();
  accept_q_.pop_front();
  co_return s;
}

void MuxServer::Forget(std::uint32_t id) { streams_.erase(id); }

// Runs once, whichever of the loops or Close gets here first. closed_ is set before the wakeups so
// that each waiter sees it and leaves its loop.
void MuxServer::End() {
  if (closed_) return;
  closed_ = true;
  conn_->Close();
  write_wake_.cancel();
  drained_.cancel();
  accept_wake_.cancel();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->wake_.cancel();
  accept_q_.clear();
}

void MuxServer::Close() { End(); }

}  // namespace tests::relay_double
