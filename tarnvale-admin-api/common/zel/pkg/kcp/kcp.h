#pragma once
// The KCP protocol: reliable, ordered delivery over datagrams with
// selective and cumulative acknowledgements, fast resend, windows and
// window probing. No I/O: datagrams go out through the output function and
// come in through Input; the caller drives time with Update.
//
// Segment (all numbers little-endian), several per datagram:
//   conv (4) | cmd (1) | frg (1) | wnd (2) | ts (4) | sn (4) | una (4) | len (4) | data (len)
// cmd: 81 data, 82 acknowledgement, 83 window probe, 84 window size.
// Only stream mode is sent here (frg 0; writes fill segments up to the MSS).
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace tadmin::common::zel::pkg::kcp {

inline constexpr std::uint32_t kOverhead = 24;
inline constexpr std::uint8_t kCmdPush = 81;
inline constexpr std::uint8_t kCmdAck = 82;
inline constexpr std::uint8_t kCmdWask = 83;
inline constexpr std::uint8_t kCmdWins = 84;

class KCP {
 public:
  // Gets a whole datagram: `reserved` free bytes first, then the segments.
  using Output = std::function<void(std::span<std::uint8_t> datagram)>;

  KCP(std::uint32_t conv, Output output);

  // Queues bytes for sending (stream mode); never fails.
  void Send(std::span<const std::uint8_t> data);
  // Copies out as many in-order bytes as fit; 0 when none are ready.
  std::size_t Recv(std::span<std::uint8_t> out);
  std::size_t Readable() const { return readable_; }
  // One datagram's segments. 0, or -1 (too short or another conversation),
  // -2 (a segment longer than the data), -3 (unknown command). `regular`
  // is false for datagrams rebuilt by error correction: their acks do not
  // count for the round-trip time. With ackNoDelay acks go out at once.
  int Input(std::span<const std::uint8_t> data, bool regular, bool ackNoDelay);
  // Call every interval with the current time in milliseconds.
  void Update(std::uint32_t now);
  // The clock for Input and Flush between updates.
  void SetCurrent(std::uint32_t now) { current_ = now; }
  // Sends what is due now: acks, probes and, unless ackOnly, data.
  void Flush(bool ackOnly);

  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWndSize(int snd, int rcv);
  // The datagram size, reserved bytes included.
  bool SetMtu(int mtu);
  void ReserveBytes(int n);

  std::uint32_t Mss() const { return mss_; }
  std::uint32_t Interval() const { return interval_; }
  std::uint32_t SndWnd() const { return snd_wnd_; }
  // Segments queued or in flight.
  std::size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  // A segment was sent dead_link times without an acknowledgement.
  bool Dead() const { return dead_; }

 private:
  struct Segment {
    std::uint32_t conv = 0;
    std::uint8_t cmd = 0;
    std::uint8_t frg = 0;
    std::uint16_t wnd = 0;
    std::uint32_t ts = 0;
    std::uint32_t sn = 0;
    std::uint32_t una = 0;
    std::uint32_t resendts = 0;
    std::uint32_t rto = 0;
    std::uint32_t fastack = 0;
    std::uint32_t xmit = 0;
    std::vector<std::uint8_t> data;
  };

  void UpdateAck(std::int32_t rtt);
  void ShrinkBuf();
  void ParseAck(std::uint32_t sn);
  void ParseUna(std::uint32_t una);
  void ParseFastack(std::uint32_t sn, std::uint32_t ts);
  void ParseData(Segment seg);
  void MoveToRcvQueue();
  std::uint16_t WndUnused() const;
  // Appends a segment to the datagram being built, sending it first when full.
  void Put(const Segment& seg);
  void FlushBuffer();

  std::uint32_t conv_;
  Output output_;
  std::uint32_t mtu_ = 1400, mss_ = 1400 - kOverhead, reserved_ = 0;
  std::uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  std::int32_t rx_rto_ = 200, rx_minrto_ = 100;
  std::uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, incr_ = 0, probe_ = 0;
  std::uint32_t current_ = 0, interval_ = 100, ts_flush_ = 100;
  std::uint32_t nodelay_ = 0;
  bool updated_ = false;
  std::uint32_t ts_probe_ = 0, probe_wait_ = 0;
  std::uint32_t dead_link_ = 20;
  std::uint32_t fastresend_ = 0, fastlimit_ = 5;
  bool nocwnd_ = false;
  bool dead_ = false;

  std::deque<Segment> snd_queue_, snd_buf_, rcv_queue_;
  std::deque<Segment> rcv_buf_;  // ordered by sn
  std::size_t rcv_front_offset_ = 0;  // bytes of rcv_queue_.front() already read
  std::size_t readable_ = 0;          // bytes in rcv_queue_
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acklist_;  // sn, ts
  std::vector<std::uint8_t> buffer_;
  std::size_t ptr_ = 0;
};

}  // namespace tadmin::common::zel::pkg::kcp
