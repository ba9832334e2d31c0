/*
 * Keeps the process-wide table of sessions: one map leads from token to session, another from DTLS
 * id to token, both under sessMux. Lookups share that lock; registration and removal take it
 * exclusively. Where locks nest, a session's tunnel lock comes first, then sessMux, then the
 * session's mux, and sessMux is not held across a co_await. Ending a session marks it removed
 * under its tunnel lock, so a NewConn still waiting there gives up. The scheduled sweeps collect
 * tokens first and act on them afterwards, because that work suspends.
 */
#include "tarnvale-vpn-server/internal/session/session_registry.h"

#include <openssl/rand.h>

#include <chrono>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "lib/async/pools.h"
#include "lib/text/hex.h"
#include "lib/text/trim.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/model/logout_code.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/session/conn_session.h"
#include "tarnvale-vpn-server/pkg/utils/human_byte.h"

namespace tvpn::internal::session {
namespace asio = boost::asio;

// Reaches the session's tunnel lock for the removal paths.
struct RegistryAccess {
  static AsyncMutex& TunnelMux(Session& s) { return s.tunnelMux_; }
  static void MarkRemoved(Session& s) { s.removed_ = true; }
  static bool Removed(const Session& s) { return s.removed_; }
  static asio::awaitable<void> CloseHeld(ConnSession& c) { return c.CloseHeld(); }
};

namespace {

std::shared_mutex sessMux;
std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
std::unordered_map<std::string, std::string> dtlsIds;

std::string RandomHex32() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no secure source: nothing is safe to hand out
  return tv::text::HexLower(std::span(bytes));
}

// The second "@" field of a cookie; none when there is no "@".
std::optional<std::string> CookieToken(std::string_view cookie) {
  cookie = tv::text::TrimSpace(cookie);
  auto at = cookie.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = cookie.substr(at + 1);
  // For "17@ab@x" rest is "ab@x" and the token "ab". Without a second "@" find returns npos and
  // substr keeps all of rest.
  return std::string(rest.substr(0, rest.find('@')));
}

// Removes the session from both maps when the token still names it.
void Unregister(const std::shared_ptr<Session>& s) {
  std::unique_lock lock(sessMux);
  auto it = sessions.find(s->Token);
  // The pointer is compared too, because NewSession called with the same token may have put
  // another session in this slot.
  if (it == sessions.end() || it->second != s) return;
  sessions.erase(it);
  dtlsIds.erase(s->DtlsSid);
}

// Returns its own shared_ptr, so the connection stays alive for the caller even if CSess changes
// once the mutex is released.
std::shared_ptr<ConnSession> LiveConn(const Session& s) {
  std::lock_guard lock(s.mux);
  return s.CSess;
}

// Tokens of the sessions that pass the test, read under the locks.
template <class Pred>
std::vector<std::string> Select(Pred pred) {
  std::vector<std::string> out;
  std::shared_lock lock(sessMux);
  for (const auto& [token, s] : sessions) {
    std::lock_guard sl(s->mux);
    // The test runs with sessMux and the session's mux held, so it must not take either of them or
    // call a lookup.
    if (pred(*s)) out.push_back(token);
  }
  return out;
}

// The caller holds s.mux. The timeout is in seconds and the times in milliseconds: with a timeout
// of 60, a session idle for 60000 ms stays and one idle for 60001 ms goes.
bool IdleTooLong(const Session& s, int64_t timeout, int64_t now_ms) {
  return !s.IsActive && !s.CSess && now_ms - s.UpdateTime.ms > timeout * 1000;
}

}  // namespace

std::shared_ptr<Session> NewSession(std::string token) {
  auto s = std::make_shared<Session>();
  s->Token = token.empty() ? RandomHex32() : std::move(token);
  s->DtlsSid = RandomHex32();
  const Time now = Time::Now();
  s->Sid = std::to_string(now.ms / 1000);
  s->OnlineTime = now;
  s->UpdateTime = now;
  // The fields above need no lock, as no other thread can reach the session before it is in the
  // map.
  std::unique_lock lock(sessMux);
  sessions[s->Token] = s;
  dtlsIds[s->DtlsSid] = s->Token;
  return s;
}

std::shared_ptr<Session> Token2Sess(const std::string& token) {
  std::shared_lock lock(sessMux);
  auto it = sessions.find(token);
  return it == sessions.end() ? nullptr : it->second;
}

std::shared_ptr<Session> SToken2Sess(std::string_view cookie) {
  auto token = CookieToken(cookie);
  return token ? Token2Sess(*token) : nullptr;
}

std::shared_ptr<ConnSession> Dtls2CSess(const std::string& dtls_id) {
  // One shared lock spans both lookups, so the two maps are seen in the same state. The result is
  // also null when the session has no tunnel.
  std::shared_lock lock(sessMux);
  auto id = dtlsIds.find(dtls_id);
  if (id == dtlsIds.end()) return nullptr;
  auto it = sessions.find(id->second);
  if (it == sessions.end()) return nullptr;
  return LiveConn(*it->second);
}

std::string Dtls2MasterSecret(const std::string& dtls_id) {
  auto conn = Dtls2CSess(dtls_id);
  if (!conn) return {};
  // The secret is a field of the live connection, so it is read under the session's mux. An
  // unknown id and a session without a tunnel both give an empty string.
  std::lock_guard lock(conn->Sess->mux);
  return conn->MasterSecret;
}

asio::awaitable<void> CloseSess(const std::string& token, uint8_t code) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lock(sessMux);
    auto it = sessions.find(token);
    if (it == sessions.end()) co_return;
    // This copy keeps the session alive once the maps have let go of it.
    s = it->second;
    sessions.erase(it);
    dtlsIds.erase(s->DtlsSid);
  }
  // Under the tunnel lock, so that a NewConn in flight either sees the
  // removal or has finished and its tunnel is closed here.
  auto lock = co_await RegistryAccess::TunnelMux(*s).Lock();
  // Marked before looking for a connection, so that a NewConn waiting for the lock is refused even
  // when no tunnel is live now.
  RegistryAccess::MarkRemoved(*s);
  auto conn = LiveConn(*s);
  if (!conn) co_return;
  {
    std::lock_guard l(s->mux);
    conn->UserLogoutCode = code;
  }
  co_await RegistryAccess::CloseHeld(*conn);
}

asio::awaitable<void> EndSessionOf(std::shared_ptr<ConnSession> conn, uint8_t code) {
  auto s = conn->Sess;
  auto lock = co_await RegistryAccess::TunnelMux(*s).Lock();
  // The client may have reconnected while this waited for the lock. The session then belongs to
  // the newer tunnel and is left alone.
  if (RegistryAccess::Removed(*s) || LiveConn(*s) != conn) co_return;
  RegistryAccess::MarkRemoved(*s);
  Unregister(s);
  {
    std::lock_guard l(s->mux);
    conn->UserLogoutCode = code;
  }
  co_await RegistryAccess::CloseHeld(*conn);
}

asio::awaitable<void> CloseCSess(const std::string& token) {
  auto s = Token2Sess(token);
  if (!s) co_return;
  if (auto conn = LiveConn(*s)) co_await conn->Close();
}

// The awaitable starts only when awaited, so the text behind cookie must live until then;
// CookieToken copies the part that is used later.
asio::awaitable<void> DelSessByStoken(std::string_view cookie) {
  auto token = CookieToken(cookie);
  if (!token) co_return;
  co_await CloseSess(*token, model::LogoutClientLogout);
}

std::vector<OnlineSession> GetOnlineSession() {
  std::vector<OnlineSession> rows;
  std::shared_lock lock(sessMux);
  for (const auto& [token, s] : sessions) {
    std::lock_guard sl(s->mux);
    const auto& c = s->CSess;
    if (!c) continue;
    OnlineSession r;
    r.Token = s->Token;
    r.Ip = c->IpText();
    r.AccountId = s->AccountId;
    r.MacAddr = s->MacAddr;
    r.UniqueMac = s->UniqueMac;
    r.RemoteAddr = c->RemoteAddr;
    r.TunName = c->IfName;
    r.Mtu = c->Mtu;
    r.OSName = s->OSName;
    r.ClientName = s->ClientName;
    r.ClientVersion = s->ClientVersion;
    r.DeviceCode = s->DeviceCode;
    r.BandwidthUp = pkg::utils::HumanByte(c->BandwidthUpPeriod.load()) + "/s";
    r.BandwidthDown = pkg::utils::HumanByte(c->BandwidthDownPeriod.load()) + "/s";
    r.BandwidthUpAll = pkg::utils::HumanByte(c->BandwidthUpAll.load());
    r.BandwidthDownAll = pkg::utils::HumanByte(c->BandwidthDownAll.load());
    r.OnlineTime = s->OnlineTime;
    r.UpdateTime = s->UpdateTime;
    rows.push_back(std::move(r));
  }
  return rows;
}

asio::awaitable<void> ClearUnActiveSession() {
  const int64_t timeout = config::Get().SessionTimeout;
  // Zero turns the idle sweep off.
  if (timeout == 0) co_return;
  const auto tokens = Select([&](const Session& s) { return IdleTooLong(s, timeout, Time::Now().ms); });
  for (const auto& token : tokens) {
    auto s = Token2Sess(token);
    if (!s) continue;
    // Checked again under the tunnel lock: a tunnel opened since the
    // selection keeps its session.
    auto lock = co_await RegistryAccess::TunnelMux(*s).Lock();
    if (RegistryAccess::Removed(*s)) continue;
    {
      std::lock_guard l(s->mux);
      if (!IdleTooLong(*s, timeout, Time::Now().ms)) continue;
    }
    RegistryAccess::MarkRemoved(*s);
    // There is no tunnel to close: IdleTooLong has just found CSess empty, and the tunnel lock
    // held here keeps NewConn from setting it.
    Unregister(s);
  }
}

asio::awaitable<void> CloseDisabledAccountSession() {
  auto job = [] { return model::GetDisabledAccounts(); };
  auto accounts = co_await tv::async::StorePool().RunBlocking(job);
  // When the list cannot be read, the pass ends without closing any session.
  if (!accounts) co_return;
  std::unordered_set<std::string> ids;
  for (const auto& a : *accounts) ids.insert(a.Id.Hex());
  const auto tokens = Select([&](const Session& s) { return s.CSess && ids.contains(s.AccountId); });
  for (const auto& token : tokens) co_await CloseSess(token, model::LogoutAccountDisabled);
}

std::size_t SessionCount() {
  std::shared_lock lock(sessMux);
  return sessions.size();
}

}  // namespace tvpn::internal::session
