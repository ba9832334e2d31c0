/*
 * Runs a tunnel's life after set-up: its negotiated settings, DTLS channel, traffic counts and
 * single teardown. RateLimit adds bytes to the current period, and RatePeriod calls RateTick to
 * turn them into rates and totals until CloseChan fires. Close takes the session's tunnel lock and
 * leaves the work to CloseHeld, which callers already holding that lock use directly. Fields that
 * change during set-up are guarded by Sess->mux, while the counters and the DTLS channel pointer
 * are atomic.
 */
#include "tarnvale-vpn-server/internal/session/conn_session.h"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/pools.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/admission.h"

namespace tvpn::internal::session {
namespace asio = boost::asio;

namespace {

// Used when the configured MTU is zero or negative.
inline constexpr int64_t kDefaultMaxMtu = 1460;

// During a database outage the record waits in the record queue.
asio::awaitable<void> addActiveLog(const ConnSession& c) {
  // The record is built here, before the job is queued, so the worker thread does not touch the
  // connection.
  auto job = [r = TunnelRecord(c, model::ActiveStatusClosed)]() mutable { model::WriteActiveLog(std::move(r)); };
  co_await tv::async::StorePool().RunBlocking(job);
}

}  // namespace

model::ActiveLog TunnelRecord(const ConnSession& c, int64_t status) {
  const Session& s = *c.Sess;
  model::ActiveLog r;
  r.AccountName = s.AccountName;
  r.AccountId = s.AccountId;
  r.OsName = s.OSName;
  r.ClientName = s.ClientName;
  r.ClientVersion = s.ClientVersion;
  r.DeviceType = s.DeviceType;
  r.DeviceCode = s.DeviceCode;
  r.PlatformVersion = s.PlatformVersion;
  r.IpAddr = c.IpText();
  r.Status = status;
  r.CreateTime = Time::Now();
  // RemoteAddr and UserLogoutCode can be written during the tunnel's life, so they are read under
  // the session's mux, which this function takes itself.
  std::lock_guard lock(s.mux);
  r.RemoteAddr = c.RemoteAddr;
  if (status == model::ActiveStatusClosed) r.Info = model::GetLogoutInfoByCode(c.UserLogoutCode);
  return r;
}

// An inactive channel starts with its signal already fired, so a wait on it returns at once.
DtlsSession::DtlsSession(uint32_t ip, bool active, std::shared_ptr<DtlsSender> sender)
    : IpAddr(ip), Sender(std::move(sender)), isActive_(active ? 1 : -1) {
  if (!active) CloseChan.Close();
}

void DtlsSession::Close() {
  std::call_once(closeOnce_, [this] {
    isActive_.store(-1);
    CloseChan.Close();
  });
}

// The later members read the member Sess, since the parameter has been moved from. dSess_ starts
// as an inactive channel rather than null, so GetDtlsSession and NewDtlsConn can use it without a
// null test.
ConnSession::ConnSession(std::shared_ptr<Session> sess, uint32_t ip, asio::any_io_executor ex)
    : Sess(std::move(sess)),
      IpAddr(ip),
      MacHw(Sess->MacHw),
      AccountName(Sess->AccountName),
      AccountId(Sess->AccountId),
      strand_(asio::make_strand(ex)),
      dSess_(std::make_shared<DtlsSession>(ip, false)) {}

std::string ConnSession::IpText() const { return Long2ip(IpAddr); }

asio::awaitable<void> ConnSession::Close() {
  // Declared before the lock so that it is destroyed after it: the connection keeps the session,
  // and with it the mutex, alive until the lock is released.
  auto self = shared_from_this();
  auto lock = co_await Sess->tunnelMux_.Lock();
  co_await CloseHeld();
}

// The caller holds the tunnel lock throughout, so a second closer waits and then finds closed_
// set. The signal fires first to stop the tunnel's tasks; the address and the admission slot go
// back after that, and the log record comes last.
asio::awaitable<void> ConnSession::CloseHeld() {
  if (closed_) co_return;
  closed_ = true;
  auto self = shared_from_this();
  CloseChan.Close();
  {
    std::lock_guard lock(Sess->mux);
    Sess->UpdateTime = Time::Now();
    // A connection replaced meanwhile must not clear its successor.
    if (Sess->CSess.get() == this) {
      Sess->IsActive = false;
      Sess->CSess.reset();
    }
  }
  // Outside the mux block, because the channel pointer is atomic and needs no lock.
  if (auto d = GetDtlsSession()) d->Close();
  co_await ReleaseIp(IpAddr);
  LimitClient(AccountId, true);
  co_await addActiveLog(*this);
}

std::shared_ptr<DtlsSession> ConnSession::NewDtlsConn(std::shared_ptr<DtlsSender> sender) {
  auto held = dSess_.load();
  for (;;) {
    if (held->IsActive()) return nullptr;
    auto fresh = std::make_shared<DtlsSession>(IpAddr, true, sender);
    // On failure held receives the current channel and the loop tests it again, so of two
    // concurrent callers only one installs a channel while the other gets null.
    if (dSess_.compare_exchange_weak(held, fresh)) return fresh;
  }
}

std::shared_ptr<DtlsSession> ConnSession::GetDtlsSession() const {
  auto d = dSess_.load();
  return d->IsActive() ? d : nullptr;
}

// Upstream bytes are counted but not held back. Downstream bytes are counted before the wait, and
// without a limiter there is no wait.
asio::awaitable<std::expected<void, std::string>> ConnSession::RateLimit(int64_t n, bool up) {
  if (n < 0) n = 0;
  if (up) {
    BandwidthUp.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    co_return std::expected<void, std::string>{};
  }
  BandwidthDown.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  if (!Limit) co_return std::expected<void, std::string>{};
  co_return co_await Limit->Wait(n);
}

void ConnSession::RateTick() {
  // Reads and clears in one step, so bytes arriving meanwhile count for the next period. With
  // 25,009 bytes in a 10-second period the rate is 2500 per second, while the total grows by the
  // full 25,009.
  const uint64_t up = BandwidthUp.exchange(0);
  const uint64_t down = BandwidthDown.exchange(0);
  BandwidthUpPeriod.store(up / BandwidthPeriodSec);
  BandwidthDownPeriod.store(down / BandwidthPeriodSec);
  BandwidthUpAll.fetch_add(up);
  BandwidthDownAll.fetch_add(down);
}

asio::awaitable<void> ConnSession::RatePeriod() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (!CloseChan.IsClosed()) {
    // Counted from the previous deadline rather than from now, so late wake-ups do not add up.
    next += std::chrono::seconds(BandwidthPeriodSec);
    timer.expires_at(next);
    // Whichever finishes first cancels the other, so a close ends the task without waiting out the
    // period. Index 1 is the close signal.
    auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || CloseChan.Wait());
    if (r.index() == 1 || CloseChan.IsClosed()) break;
    RateTick();
  }
}

// Takes the client's value only from 100 up to just below the maximum; otherwise the maximum
// stands. With a maximum of 1460, "1400" and "+1400" give 1400, while "99", "1500", "14x" and
// empty text give 1460.
void ConnSession::SetMtu(std::string_view requested) {
  const int64_t cfg = config::Get().Mtu;
  const int64_t max_mtu = cfg > 0 ? cfg : kDefaultMaxMtu;
  int64_t mtu = max_mtu;
  // Decimal as the client writes it; an optional "+" as a decimal parser takes it.
  std::string_view digits = requested;
  // from_chars does not accept a leading "+", so it is removed first.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && n >= 100 && n < max_mtu)
    mtu = n;
  std::lock_guard lock(Sess->mux);
  Mtu = mtu;
}

void ConnSession::SetIfName(std::string name) {
  std::lock_guard lock(Sess->mux);
  IfName = std::move(name);
}

// Looks for "lzs" anywhere in the client's list. A kind other than "cstp" sets the DTLS codec, and
// on refusal both pointers stay as they were.
std::pair<std::string, bool> ConnSession::SetPickCmp(std::string_view kind, std::string_view accept_encoding) {
  if (!config::Get().Compression || accept_encoding.find("lzs") == std::string_view::npos) return {"", false};
  std::lock_guard lock(Sess->mux);
  if (kind == "cstp") CstpPickCmp = &Lzs();
  else DtlsPickCmp = &Lzs();
  return {"lzs", true};
}

}  // namespace tvpn::internal::session
