/*
 * Runs one side of a KCP conversation. Send cuts bytes into snd_queue_; Flush moves segments into
 * snd_buf_ as the windows allow, writes them through Put into one shared buffer and resends what
 * times out or is passed over by later acks. Input applies the peer's acks to snd_buf_ and sorts
 * its data into rcv_buf_, from where in-order segments pass to rcv_queue_ for Recv. Time comes
 * only from Update or SetCurrent, so the clock must be current before Input or Flush. Set the MTU
 * and reserved bytes before the first Send, because queued segments keep the length they were cut
 * to.
 */
#include "tarnvale-admin-api/common/zel/pkg/kcp/kcp.h"

#include <algorithm>
#include <cstring>

namespace tadmin::common::zel::pkg::kcp {

namespace {

constexpr std::int32_t kRtoNdl = 30;
constexpr std::int32_t kRtoMin = 100;
constexpr std::int32_t kRtoMax = 60000;
constexpr std::uint32_t kWndRcv = 128;
constexpr std::uint32_t kAskSend = 1;
constexpr std::uint32_t kAskTell = 2;
constexpr std::uint32_t kThreshMin = 2;
constexpr std::uint32_t kProbeInit = 7000;
constexpr std::uint32_t kProbeLimit = 120000;

std::int32_t Diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

KCP::KCP(std::uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  buffer_.resize(mtu_);
  ptr_ = reserved_;
}

void KCP::Send(std::span<const std::uint8_t> data) {
  // Stream mode: top up the last queued segment first.
  if (!snd_queue_.empty()) {
    // Only snd_queue_ is topped up; a segment in snd_buf_ has an sn and must carry the same bytes
    // on each resend.
    auto& last = snd_queue_.back();
    if (last.data.size() < mss_) {
      std::size_t take = std::min<std::size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      data = data.subspan(take);
    }
  }
  // With an mss_ of 1376, 3000 bytes become segments of 1376, 1376 and 248, and the next Send
  // first adds up to 1128 bytes to the last.
  while (!data.empty()) {
    std::size_t take = std::min<std::size_t>(mss_, data.size());
    Segment seg;
    seg.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    snd_queue_.push_back(std::move(seg));
    data = data.subspan(take);
  }
}

std::size_t KCP::Recv(std::span<std::uint8_t> out) {
  bool was_full = rcv_queue_.size() >= rcv_wnd_;
  std::size_t n = 0;
  while (n < out.size() && !rcv_queue_.empty()) {
    auto& front = rcv_queue_.front();
    std::size_t take = std::min(out.size() - n, front.data.size() - rcv_front_offset_);
    std::memcpy(out.data() + n, front.data.data() + rcv_front_offset_, take);
    n += take;
    rcv_front_offset_ += take;
    if (rcv_front_offset_ == front.data.size()) {
      rcv_queue_.pop_front();
      rcv_front_offset_ = 0;
    }
  }
  readable_ -= n;
  MoveToRcvQueue();
  // The window opened again: tell the peer at the next flush.
  if (was_full && rcv_queue_.size() < rcv_wnd_) probe_ |= kAskTell;
  return n;
}

void KCP::MoveToRcvQueue() {
  while (!rcv_buf_.empty() && rcv_buf_.front().sn == rcv_nxt_ && rcv_queue_.size() < rcv_wnd_) {
    readable_ += rcv_buf_.front().data.size();
    rcv_queue_.push_back(std::move(rcv_buf_.front()));
    rcv_buf_.pop_front();
    ++rcv_nxt_;
  }
}

// Smooths the round-trip time and sets the resend timeout. With interval_ 100, a first rtt of 100
// gives rx_srtt_ 100, rx_rttval_ 50 and a timeout of 100 + 200 = 300; a second of 60 gives 95, 47
// and 283.
void KCP::UpdateAck(std::int32_t rtt) {
  if (rx_srtt_ == 0) {
    rx_srtt_ = rtt;
    rx_rttval_ = rtt / 2;
  } else {
    std::int32_t delta = rtt - rx_srtt_;
    if (delta < 0) delta = -delta;
    rx_rttval_ = (3 * rx_rttval_ + delta) / 4;
    rx_srtt_ = (7 * rx_srtt_ + rtt) / 8;
    if (rx_srtt_ < 1) rx_srtt_ = 1;
  }
  std::int32_t rto = rx_srtt_ + std::max<std::int32_t>(static_cast<std::int32_t>(interval_), 4 * rx_rttval_);
  rx_rto_ = std::clamp(rto, rx_minrto_, kRtoMax);
}

// Acks may remove segments from the middle, so the oldest unacknowledged sn is read again from the
// front; with nothing in flight it is snd_nxt_.
void KCP::ShrinkBuf() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.front().sn; }

void KCP::ParseAck(std::uint32_t sn) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto it = snd_buf_.begin(); it != snd_buf_.end(); ++it) {
    if (it->sn == sn) {
      snd_buf_.erase(it);
      return;
    }
    if (Diff(sn, it->sn) < 0) return;
  }
}

// una is the next sn the peer waits for: una 5 removes 3 and 4 but keeps 5.
void KCP::ParseUna(std::uint32_t una) {
  while (!snd_buf_.empty() && Diff(una, snd_buf_.front().sn) > 0) snd_buf_.pop_front();
}

void KCP::ParseFastack(std::uint32_t sn, std::uint32_t ts) {
  if (Diff(sn, snd_una_) < 0 || Diff(sn, snd_nxt_) >= 0) return;
  for (auto& seg : snd_buf_) {
    if (Diff(sn, seg.sn) < 0) break;
    // An ack for a later sn means this segment was passed over; the ts test leaves out acks for
    // copies sent before this segment's latest sending.
    if (sn != seg.sn && Diff(ts, seg.ts) >= 0) ++seg.fastack;
  }
}

void KCP::ParseData(Segment seg) {
  if (Diff(seg.sn, rcv_nxt_ + rcv_wnd_) >= 0 || Diff(seg.sn, rcv_nxt_) < 0) return;
  auto it = rcv_buf_.end();
  while (it != rcv_buf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == seg.sn) return;  // duplicate
    if (Diff(seg.sn, prev->sn) > 0) break;
    it = prev;
  }
  rcv_buf_.insert(it, std::move(seg));
  MoveToRcvQueue();
}

int KCP::Input(std::span<const std::uint8_t> data, bool regular, bool ackNoDelay) {
  std::uint32_t prev_una = snd_una_;
  std::uint32_t maxack = 0, latest_ts = 0;
  bool got_ack = false;
  if (data.size() < kOverhead) return -1;

  while (data.size() >= kOverhead) {
    const std::uint8_t* p = data.data();
    std::uint32_t conv = Get32(p);
    if (conv != conv_) return -1;
    std::uint8_t cmd = p[4];
    std::uint8_t frg = p[5];
    auto wnd = static_cast<std::uint16_t>(p[6] | p[7] << 8);
    std::uint32_t ts = Get32(p + 8), sn = Get32(p + 12), una = Get32(p + 16), len = Get32(p + 20);
    data = data.subspan(kOverhead);
    // Segments ahead of a bad one have already taken effect when an error is returned.
    if (data.size() < len) return -2;
    if (cmd != kCmdPush && cmd != kCmdAck && cmd != kCmdWask && cmd != kCmdWins) return -3;

    rmt_wnd_ = wnd;
    ParseUna(una);
    ShrinkBuf();
    if (cmd == kCmdAck) {
      if (regular && Diff(current_, ts) >= 0) UpdateAck(Diff(current_, ts));
      ParseAck(sn);
      ShrinkBuf();
      if (!got_ack) {
        got_ack = true;
        maxack = sn;
        latest_ts = ts;
      } else if (Diff(sn, maxack) > 0) {
        maxack = sn;
        latest_ts = ts;
      }
    } else if (cmd == kCmdPush) {
      if (Diff(sn, rcv_nxt_ + rcv_wnd_) < 0) {
        // Data received before is acknowledged again, since the earlier ack may have been lost;
        // otherwise the peer would keep resending it.
        acklist_.emplace_back(sn, ts);
        if (Diff(sn, rcv_nxt_) >= 0) {
          Segment seg;
          seg.conv = conv;
          seg.cmd = cmd;
          seg.frg = frg;
          seg.wnd = wnd;
          seg.ts = ts;
          seg.sn = sn;
          seg.una = una;
          seg.data.assign(data.begin(), data.begin() + len);
          ParseData(std::move(seg));
        }
      }
    } else if (cmd == kCmdWask) {
      probe_ |= kAskTell;
    }
    data = data.subspan(len);
  }

  // Runs once per call with the highest acked sn, so a datagram full of acks adds at most one to
  // each segment's count.
  if (got_ack) ParseFastack(maxack, latest_ts);

  if (Diff(snd_una_, prev_una) > 0 && cwnd_ < rmt_wnd_) {
    std::uint32_t mss = mss_;
    // Below ssthresh_ the window grows by one segment per Input that moves snd_una_. From there on
    // incr_ counts bytes: with mss 1376, window 4 and incr_ 5504, a call adds 344 + 86, giving
    // 5934, short of the 6880 needed for another segment.
    if (cwnd_ < ssthresh_) {
      ++cwnd_;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / (mss > 0 ? mss : 1);
    }
    if (cwnd_ > rmt_wnd_) {
      cwnd_ = rmt_wnd_;
      incr_ = rmt_wnd_ * mss;
    }
  }
  if (ackNoDelay && !acklist_.empty()) Flush(true);
  return 0;
}

std::uint16_t KCP::WndUnused() const {
  return rcv_queue_.size() < rcv_wnd_ ? static_cast<std::uint16_t>(rcv_wnd_ - rcv_queue_.size()) : 0;
}

void KCP::FlushBuffer() {
  // The span starts at the reserved bytes and is valid only until output_ returns, because the
  // next Put writes over the buffer.
  if (ptr_ > reserved_) output_(std::span(buffer_.data(), ptr_));
  ptr_ = reserved_;
}

void KCP::Put(const Segment& seg) {
  if (ptr_ + kOverhead + seg.data.size() > mtu_) FlushBuffer();
  std::uint8_t* p = buffer_.data() + ptr_;
  Put32(p, seg.conv);
  p[4] = seg.cmd;
  p[5] = seg.frg;
  p[6] = static_cast<std::uint8_t>(seg.wnd);
  p[7] = static_cast<std::uint8_t>(seg.wnd >> 8);
  Put32(p + 8, seg.ts);
  Put32(p + 12, seg.sn);
  Put32(p + 16, seg.una);
  Put32(p + 20, static_cast<std::uint32_t>(seg.data.size()));
  if (!seg.data.empty()) std::memcpy(p + kOverhead, seg.data.data(), seg.data.size());
  ptr_ += kOverhead + seg.data.size();
}

void KCP::Flush(bool ackOnly) {
  Segment seg;
  seg.conv = conv_;
  seg.cmd = kCmdAck;
  seg.wnd = WndUnused();
  seg.una = rcv_nxt_;
  for (auto [sn, ts] : acklist_) {
    seg.sn = sn;
    seg.ts = ts;
    Put(seg);
  }
  acklist_.clear();
  if (ackOnly) {
    FlushBuffer();
    return;
  }

  // Probe the window of a peer that said it has none.
  if (rmt_wnd_ == 0) {
    if (probe_wait_ == 0) {
      // The first flush that sees a zero window only starts the clock: a probe goes out after 7000
      // ms, and the next waits are 10500 and 15750, up to 120000.
      probe_wait_ = kProbeInit;
      ts_probe_ = current_ + probe_wait_;
    } else if (Diff(current_, ts_probe_) >= 0) {
      probe_wait_ = std::max(probe_wait_, kProbeInit);
      probe_wait_ = std::min(probe_wait_ + probe_wait_ / 2, kProbeLimit);
      ts_probe_ = current_ + probe_wait_;
      probe_ |= kAskSend;
    }
  } else {
    ts_probe_ = 0;
    probe_wait_ = 0;
  }
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kCmdWask;
    Put(seg);
  }
  if (probe_ & kAskTell) {
    seg.cmd = kCmdWins;
    Put(seg);
  }
  probe_ = 0;

  std::uint32_t cwnd = std::min(snd_wnd_, rmt_wnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  // With snd_una_ 10 and a window of 4, sn 10 to 13 may be in flight. Segments moved here have
  // xmit 0, so the loop below sends them in this same flush.
  while (Diff(snd_nxt_, snd_una_ + cwnd) < 0 && !snd_queue_.empty()) {
    Segment s = std::move(snd_queue_.front());
    snd_queue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.wnd = seg.wnd;
    s.ts = current_;
    s.sn = snd_nxt_++;
    s.una = rcv_nxt_;
    s.resendts = current_;
    s.rto = static_cast<std::uint32_t>(rx_rto_);
    snd_buf_.push_back(std::move(s));
  }

  std::uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffff;
  std::uint32_t rtomin = nodelay_ == 0 ? static_cast<std::uint32_t>(rx_rto_ >> 3) : 0;
  bool lost = false, change = false;
  for (auto& s : snd_buf_) {
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      ++s.xmit;
      s.rto = static_cast<std::uint32_t>(rx_rto_);
      s.resendts = current_ + s.rto + rtomin;
    } else if (Diff(current_, s.resendts) >= 0) {
      needsend = true;
      ++s.xmit;
      // Backoff from 200 with rx_rto_ 200: 400, 800 without nodelay; 300, 450 with nodelay 1; 300,
      // 400 from 2 upward.
      if (nodelay_ == 0) {
        s.rto += std::max(s.rto, static_cast<std::uint32_t>(rx_rto_));
      } else {
        std::uint32_t step = nodelay_ < 2 ? s.rto : static_cast<std::uint32_t>(rx_rto_);
        s.rto += step / 2;
      }
      s.resendts = current_ + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      if (s.xmit <= fastlimit_ || fastlimit_ == 0) {
        needsend = true;
        ++s.xmit;
        s.fastack = 0;
        s.resendts = current_ + s.rto;
        change = true;
      }
    }
    if (needsend) {
      // The peer echoes ts in its ack, so a fresh stamp times this copy and not the first.
      s.ts = current_;
      s.wnd = seg.wnd;
      s.una = rcv_nxt_;
      Put(s);
      if (s.xmit >= dead_link_) dead_ = true;
    }
  }
  FlushBuffer();

  if (nocwnd_) return;
  // After a fast resend the window shrinks gently: 20 in flight with resent 2 gives ssthresh_ 10
  // and window 12. A timeout is handled second and overrides this with a window of 1.
  if (change) {
    std::uint32_t inflight = snd_nxt_ - snd_una_;
    ssthresh_ = std::max(inflight / 2, kThreshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, kThreshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  // cwnd_ starts at 0, so with congestion control on the first full flush admits no new data and
  // raises the window to 1 here.
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

void KCP::Update(std::uint32_t now) {
  current_ = now;
  if (!updated_) {
    updated_ = true;
    ts_flush_ = current_;
  }
  std::int32_t slap = Diff(current_, ts_flush_);
  // A large clock jump in either direction restarts the schedule at now, so that a step back does
  // not stall flushing.
  if (slap >= 10000 || slap < -10000) {
    ts_flush_ = current_;
    slap = 0;
  }
  if (slap >= 0) {
    ts_flush_ += interval_;
    // Missed intervals are skipped, not made up: due at 1000, interval 100 and now 1250 gives one
    // flush and the next at 1350.
    if (Diff(current_, ts_flush_) >= 0) ts_flush_ = current_ + interval_;
    Flush(false);
  }
}

// A negative argument leaves its setting as it is.
void KCP::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<std::uint32_t>(nodelay);
    rx_minrto_ = nodelay ? kRtoNdl : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<std::uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = static_cast<std::uint32_t>(resend);
  if (nc >= 0) nocwnd_ = nc != 0;
}

void KCP::SetWndSize(int snd, int rcv) {
  if (snd > 0) snd_wnd_ = static_cast<std::uint32_t>(snd);
  if (rcv > 0) rcv_wnd_ = std::max(static_cast<std::uint32_t>(rcv), kWndRcv);
}

bool KCP::SetMtu(int mtu) {
  if (mtu < 50 || static_cast<std::uint32_t>(mtu) < kOverhead + reserved_ + 1) return false;
  mtu_ = static_cast<std::uint32_t>(mtu);
  mss_ = mtu_ - kOverhead - reserved_;
  buffer_.assign(mtu_, 0);
  ptr_ = reserved_;
  return true;
}

// n must be below mtu_ - kOverhead, as the subtraction is unsigned. Resetting ptr_ loses nothing
// between flushes, because Flush empties the buffer before it returns.
void KCP::ReserveBytes(int n) {
  reserved_ = static_cast<std::uint32_t>(n);
  mss_ = mtu_ - kOverhead - reserved_;
  ptr_ = reserved_;
}

}  // namespace tadmin::common::zel::pkg::kcp
