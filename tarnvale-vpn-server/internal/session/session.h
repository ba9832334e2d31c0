#pragma once
// One authenticated client of the gateway, kept in memory only.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/record/record.h"
#include "tarnvale-vpn-server/internal/session/async_mutex.h"

namespace tvpn::internal::session {

class ConnSession;
using tv::record::Time;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Guards IsActive, CSess, UpdateTime and the fields of the live connection
  // written after it opened. Never held across a co_await.
  mutable std::mutex mux;

  // Written once by NewSession and the login handler, before the cookie
  // leaves the gateway; read-only afterwards.
  std::string Sid;      // Unix seconds at creation
  std::string Token;    // 64 lower-case hex characters, the registry key
  std::string DtlsSid;  // 64 lower-case hex characters
  std::string MacAddr;  // aa:bb:cc:dd:ee:ff
  std::string UniqueIdGlobal;
  std::array<uint8_t, 6> MacHw{};
  bool UniqueMac = false;  // MacAddr names the device, not this session
  std::string AccountName, AccountId;
  std::string RemoteAddr, UserAgent;
  std::string OSName, ClientName, ClientVersion;
  std::string DeviceType, DeviceCode, PlatformVersion;
  Time OnlineTime;

  // Under mux.
  Time UpdateTime;
  bool IsActive = false;
  std::shared_ptr<ConnSession> CSess;

  // The session cookie: Sid "@" Token.
  std::string Cookie() const { return Sid + "@" + Token; }

  // Opens the session's tunnel: closes a live one first, then policy,
  // admission and address. None when admission or the address is refused,
  // when the session was removed meanwhile, or when the policy could not be
  // read (`store_failed` then set): a tunnel never runs without the access
  // list that may be in force.
  boost::asio::awaitable<std::shared_ptr<ConnSession>> NewConn(bool* store_failed = nullptr);

 private:
  friend class ConnSession;
  friend struct RegistryAccess;

  // Serialises every change of the session's tunnel (open, close, removal):
  // two CONNECTs on one cookie cannot leave an orphaned connection.
  AsyncMutex tunnelMux_;
  bool removed_ = false;  // under tunnelMux_
};

}  // namespace tvpn::internal::session
