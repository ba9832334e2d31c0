/*
 * Fills in the client's unset settings group by group: ClientCommonConfig::Complete sets its own
 * fields and calls the Complete of each nested group. A field counts as unset when it equals its
 * type's empty value, and a switch when it is absent. Within the transport group order matters,
 * because the heartbeat defaults depend on the multiplexing switch.
 */
#include "tarnvale-admin-api/common/zel/pkg/config/v1/client.h"

#include <cstdlib>

namespace tadmin::common::zel::pkg::config::v1 {

namespace {

// Both arguments must deduce the same T, so 64-bit fields need std::int64_t{...} at the call; a
// plain 3 would not compile.
template <class T>
void Default(T& field, T value) {
  if (field == T{}) field = std::move(value);
}

void DefaultSwitch(std::optional<bool>& field) {
  if (!field) field = true;
}

// Only the lower-case name is consulted; an unset variable leaves it empty.
std::string HttpProxyFromEnv() {
  const char* v = std::getenv("http_proxy");
  return v ? std::string(v) : std::string();
}

}  // namespace

void AuthClientConfig::Complete() { Default(Method, std::string("token")); }

void LogConfig::Complete() {
  Default(To, std::string("console"));
  Default(Level, std::string("info"));
  Default(MaxDays, std::int64_t{3});
}

void WebServerConfig::Complete() { Default(Addr, std::string("127.0.0.1")); }

void QUICOptions::Complete() {
  Default(KeepalivePeriod, 10);
  Default(MaxIdleTimeout, 30);
  Default(MaxIncomingStreams, 100000);
}

void TLSClientConfig::Complete() {
  DefaultSwitch(Enable);
  DefaultSwitch(DisableCustomTLSFirstByte);
}

void ClientTransportConfig::Complete() {
  Default(Protocol, std::string("tcp"));
  Default(DialServerTimeout, std::int64_t{10});
  Default(DialServerKeepAlive, std::int64_t{7200});
  if (ProxyURL.empty()) ProxyURL = HttpProxyFromEnv();
  Default(PoolCount, 1);
  DefaultSwitch(TCPMux);
  Default(TCPMuxKeepaliveInterval, std::int64_t{30});
  // With multiplexing the multiplexer's own keep-alive replaces heartbeats.
  const bool mux = *TCPMux;
  // An explicit value survives: with multiplexing on, 0 becomes -1 but 20 stays 20.
  Default(HeartbeatInterval, std::int64_t{mux ? -1 : 30});
  Default(HeartbeatTimeout, std::int64_t{mux ? -1 : 90});
  QUIC.Complete();
  TLS.Complete();
}

void ClientCommonConfig::Complete() {
  Default(ServerAddr, std::string("0.0.0.0"));
  Default(ServerPort, 7000);
  DefaultSwitch(LoginFailExit);
  Default(NatHoleSTUNServer, std::string(kDefaultNatHoleStunServer));
  Auth.Complete();
  Log.Complete();
  Transport.Complete();
  WebServer.Complete();
  Default(UDPPacketSize, std::int64_t{1500});
}

}  // namespace tadmin::common::zel::pkg::config::v1
