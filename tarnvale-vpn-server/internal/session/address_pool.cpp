/*
 * Hands out tunnel addresses and takes them back, keeping the in-use set in memory and the
 * ownership records in the store. BuildIpPool must have succeeded before the first allocation,
 * since it sets the range and the scan cursor. AcquireIp copies the client fields, takes the pool
 * lock and runs one lookup on the store pool: by MAC address or by account history, with the
 * cursor scan as the fallback. The address found is marked in use before the lock is released.
 * ReleaseIp takes the same lock, clears the mark and leaves the record, so a returning client can
 * get its old address again.
 */
#include "tarnvale-vpn-server/internal/session/address_pool.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "lib/async/pools.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/model/ip_map_store.h"
#include "tarnvale-vpn-server/internal/session/async_mutex.h"
#include "tarnvale-vpn-server/internal/session/session.h"

namespace tvpn::internal::session {
namespace model = internal::model;
using model::FieldMap;
using tv::record::Time;

namespace {

// Returned for an IPv6 network and for a gateway, start or end outside the network; a malformed
// CIDR gets a text of its own.
const char* const kPoolSettingError = "ip段 设置错误";

// Written by BuildIpPool and read without a lock, so a rebuild must not overlap with allocations.
IpPoolConfig IpPoolCfg;
// Changed only by the holder of the pool lock; activeMu lets the readers
// outside an allocation look at it too.
std::unordered_set<uint32_t> ipActive;
std::mutex activeMu;
// Where the next scan begins: the address the last successful scan gave out, or the pool's start
// after a build. Used under the pool lock.
uint32_t loopCurIp = 0;

AsyncMutex& IpPoolMux() {
  static AsyncMutex mu;
  return mu;
}

// What an allocation reads of the session, copied so that the store work
// on the worker thread touches no session state.
struct Client {
  // Chooses the lookup in AcquireIp: by MacAddr when true, by AccountId when false. AcquireIp
  // fills this struct by position, so the field order matters.
  bool UniqueMac;
  std::string MacAddr, AccountId, OSName, ClientName, ClientVersion;
};

// Accepts the text only if it is a number from end to end and at most max: with max 32, "24" gives
// 24, while "24x", "-1" and "33" give none.
std::optional<uint32_t> ParsePrefix(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || n > max) return std::nullopt;
  return n;
}

// Both ends belong to the pool.
bool InPool(uint32_t n) { return n >= IpPoolCfg.IpLongMin && n <= IpPoolCfg.IpLongMax; }

// A record's address as a pool number; text that is no IPv4 address lies
// outside every pool.
bool RecordInPool(const std::string& ip) {
  auto n = ParseIpv4(ip);
  return n && InPool(*n);
}

// The last step of a successful allocation. The lock is for IpActiveCount and IpInUse, which read
// the set without the pool lock.
std::optional<uint32_t> Handout(uint32_t n) {
  std::lock_guard l(activeMu);
  ipActive.insert(n);
  return n;
}

// Tries the addresses from first to last, both included, and takes the first that is idle and
// either has no record or has one this client may take over. None means the range is used up or
// the store failed.
std::optional<uint32_t> loopLong(uint32_t first, uint32_t last, const Client& c) {
  const Time now = Time::Now();
  // 64-bit counter: a pool ending at 255.255.255.255 must end too.
  for (uint64_t i = first; i <= last; ++i) {
    const auto n = static_cast<uint32_t>(i);
    if (ipActive.contains(n)) continue;
    const std::string ip = Long2ip(n);
    auto rec = model::GetIpMapByIpAddr(ip);
    if (!rec) {
      // Only a definite "no record" makes the address free. On another store error the owner is
      // unknown, so this range is abandoned rather than risk giving away a reserved address.
      if (!rec.error().not_found) return std::nullopt;
      model::IpMap m;
      m.IpAddr = ip;
      m.MacAddr = c.MacAddr;
      m.UniqueMac = c.UniqueMac;
      m.AccountId = c.AccountId;
      m.OsName = c.OSName;
      m.ClientName = c.ClientName;
      m.ClientVersion = c.ClientVersion;
      // Without a unique MAC the account is what ties the client to the address, so the record is
      // kept for that account.
      m.Keep = !c.UniqueMac;
      m.UpdateTime = m.AllocateTime = now;
      model::AddIpMap(std::move(m));
      return Handout(n);
    }
    // Both tests must pass. A record of account A with Keep set and UniqueMac false is open to A
    // and closed to B. A record with UniqueMac set and Keep false is open to any account, but only
    // from a client with that same unique MAC.
    const bool account_ok = rec->AccountId == c.AccountId || !rec->Keep;
    const bool mac_ok = !rec->UniqueMac || (c.UniqueMac && rec->MacAddr == c.MacAddr);
    if (account_ok && mac_ok) {
      model::UpdateIpMapById(rec->Id, FieldMap{{"accountId", c.AccountId},
                                                     {"allocateTime", now},
                                                     {"updateTime", now},
                                                     {"osName", c.OSName},
                                                     {"clientName", c.ClientName},
                                                     {"clientVersion", c.ClientVersion},
                                                     {"macAddr", c.MacAddr},
                                                     {"uniqueMac", c.UniqueMac}});
      return Handout(n);
    }
  }
  return std::nullopt;
}

// Scans from the cursor to the end, then from the start up to the cursor. With a pool of .10 to
// .20 and the cursor at .15, it tries .15 to .20, then .10 to .15. The cursor moves only on
// success.
std::optional<uint32_t> loopIp(const Client& c) {
  auto n = loopLong(loopCurIp, IpPoolCfg.IpLongMax, c);
  if (!n) n = loopLong(IpPoolCfg.IpLongMin, loopCurIp, c);
  if (n) loopCurIp = *n;
  return n;
}

// Gives a device the address recorded for its MAC. A MAC without a record goes to the scan;
// another store error yields none.
std::optional<uint32_t> AcquireByMac(const Client& c, Time now) {
  auto rec = model::GetIpMapByMacAddr(c.MacAddr);
  if (!rec) return rec.error().not_found ? loopIp(c) : std::nullopt;
  auto n = ParseIpv4(rec->IpAddr);
  // The device's own address is still in use, so the request is refused instead of giving the same
  // MAC a second address.
  if (n && ipActive.contains(*n)) return std::nullopt;
  // The recorded address is unreadable or outside the current range, for example after the pool
  // settings changed. The record is removed before the scan so that it does not come up for this
  // MAC again.
  if (!n || !InPool(*n)) {
    model::DeleteIpMapByMacAddr(c.MacAddr);
    return loopIp(c);
  }
  if (rec->Keep && rec->AccountId != c.AccountId) return std::nullopt;
  model::UpdateIpMapById(rec->Id, FieldMap{{"allocateTime", now},
                                                 {"updateTime", now},
                                                 {"accountId", c.AccountId},
                                                 {"osName", c.OSName},
                                                 {"clientName", c.ClientName},
                                                 {"clientVersion", c.ClientVersion},
                                                 {"uniqueMac", c.UniqueMac}});
  return Handout(*n);
}

// Reuses an address from the account's records, taking the first in the store's order that is
// readable, idle and in the pool. Unusable records are skipped, not deleted, and the scan follows
// when none fits.
std::optional<uint32_t> AcquireByHistory(const Client& c, Time now) {
  auto recs = model::GetIpMapHistoryForAccountNoMacAddr(c.AccountId);
  if (!recs) return recs.error().not_found ? loopIp(c) : std::nullopt;
  for (const auto& rec : *recs) {
    auto n = ParseIpv4(rec.IpAddr);
    if (!n || ipActive.contains(*n) || !InPool(*n)) continue;
    model::UpdateIpMapById(rec.Id, FieldMap{{"allocateTime", now},
                                                  {"updateTime", now},
                                                  {"osName", c.OSName},
                                                  {"clientName", c.ClientName},
                                                  {"clientVersion", c.ClientVersion},
                                                  {"macAddr", c.MacAddr},
                                                  {"uniqueMac", c.UniqueMac}});
    return Handout(*n);
  }
  return loopIp(c);
}

}  // namespace

std::optional<uint32_t> ParseIpv4(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

uint32_t Ip2long(const std::string& dotted) { return ParseIpv4(dotted).value_or(0); }

std::string Long2ip(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", n >> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  return buf;
}

// Checks all settings before changing any state, so an error leaves the previous pool in place.
std::expected<void, std::string> BuildIpPool(const config::Settings& s) {
  const std::string& cidr = s.Ipv4CIDR;
  const auto slash = cidr.find('/');
  const std::string addr = cidr.substr(0, slash);
  const std::string_view prefix =
      slash == std::string::npos ? std::string_view() : std::string_view(cidr).substr(slash + 1);
  in6_addr v6{};
  bool v4 = false;
  std::optional<uint32_t> bits;
  if (auto a = ParseIpv4(addr)) {
    v4 = true;
    bits = ParsePrefix(prefix, 32);
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    bits = ParsePrefix(prefix, 128);
  }
  // An IPv6 network with a valid prefix passes this test and is turned down by the next one, with
  // the other text.
  if (slash == std::string::npos || !bits) return std::unexpected("invalid CIDR address: " + cidr);
  if (!v4) return std::unexpected(std::string(kPoolSettingError));

  const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
  const uint32_t net = *ParseIpv4(addr) & mask;
  auto gw = ParseIpv4(s.Ipv4Gateway), start = ParseIpv4(s.Ipv4Start), end = ParseIpv4(s.Ipv4End);
  auto inside = [&](const std::optional<uint32_t>& ip) { return ip && (*ip & mask) == net; };
  if (!inside(gw) || !inside(start) || !inside(end)) return std::unexpected(std::string(kPoolSettingError));

  IpPoolCfg = IpPoolConfig{*gw, mask, net, *start, *end};
  {
    std::lock_guard l(activeMu);
    ipActive.clear();
  }
  loopCurIp = IpPoolCfg.IpLongMin;
  return {};
}

void RebuildIpPool() {
  auto r = BuildIpPool(config::Get());
  if (r) return;
  std::printf("%s\n", r.error().c_str());
  std::fflush(stdout);
  std::exit(1);
}

const IpPoolConfig& IpPool() { return IpPoolCfg; }

boost::asio::awaitable<std::optional<uint32_t>> AcquireIp(const Session& sess) {
  Client c{sess.UniqueMac, sess.MacAddr, sess.AccountId, sess.OSName, sess.ClientName, sess.ClientVersion};
  // Held until the job is done, so that finding an idle address, writing its record and marking it
  // form one step for other allocations.
  auto lock = co_await IpPoolMux().Lock();
  // The job borrows c from this frame, which outlives the awaited job.
  auto job = [&c] {
    const Time now = Time::Now();
    return c.UniqueMac ? AcquireByMac(c, now) : AcquireByHistory(c, now);
  };
  co_return co_await tv::async::StorePool().RunBlocking(job);
}

// The pool lock keeps a release from changing the set during a scan. The record only gets a new
// updateTime, and its owner fields stay for later lookups.
boost::asio::awaitable<void> ReleaseIp(uint32_t ip) {
  auto lock = co_await IpPoolMux().Lock();
  auto job = [ip] {
    {
      std::lock_guard l(activeMu);
      ipActive.erase(ip);
    }
    model::UpdateIpMapByIpAddr(Long2ip(ip), FieldMap{{"updateTime", Time::Now()}});
  };
  co_await tv::async::StorePool().RunBlocking(job);
}

// Takes activeMu alone, so the answer does not wait for an allocation that is busy with the store.
std::size_t IpActiveCount() {
  std::lock_guard l(activeMu);
  return ipActive.size();
}

bool IpInUse(uint32_t ip) {
  std::lock_guard l(activeMu);
  return ipActive.contains(ip);
}

}  // namespace tvpn::internal::session
