/*
 * Answers a client's request to open a tunnel and starts the tunnel on the connection it came in
 * on. OpenTunnel finds the session by cookie, checks the account again, makes the connection
 * object, creates the device and fills the response headers. It then takes over the raw connection
 * and gives it, the thread slot and the device descriptor to StartCstp. The order matters: the MTU
 * has to be settled before the device and the headers use it, and each failure has to undo what
 * was opened before it. The rest turns policy entries and settings into header text.
 */
#include "tarnvale-vpn-server/internal/core/tunnel/link_tunnel.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "lib/async/pools.h"
#include "lib/http/raw_connection.h"
#include "lib/model/policy_values.h"
#include "lib/plog/plog.h"
#include "lib/text/ascii_case.h"
#include "lib/text/trim.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/cstp/link_cstp.h"
#include "tarnvale-vpn-server/internal/core/dtls/dtls_suites.h"
#include "tarnvale-vpn-server/internal/core/threads/tunnel_threads.h"
#include "tarnvale-vpn-server/internal/core/tun/tun.h"
#include "tarnvale-vpn-server/internal/model/account_check.h"
#include "tarnvale-vpn-server/internal/model/logout_code.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/session/address_pool.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

constexpr const char* kProtocolLine = "Copyright (c) 2026 Tarnvale";

// Used on stored text before it goes into a header, where a line break could end the header and
// begin another.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7F; });
}

using tv::text::TrimBlanks;

// The first cookie of this name in any Cookie header.
std::string CookieValue(const tv::http::Headers& h, std::string_view name) {
  // Splits each line at semicolons and each part at its first equals sign, so a value may contain
  // further equals signs. For "a=1; webvpn=x=y" the name webvpn gives "x=y". A part without an
  // equals sign is passed over, and no match gives an empty string.
  for (std::string_view line : h.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && TrimBlanks(part.substr(0, eq)) == name)
        return std::string(TrimBlanks(part.substr(eq + 1)));
      if (semi == std::string_view::npos) break;
      line.remove_prefix(semi + 1);
    }
  }
  return {};
}

// The policy's DNS servers go to the client's resolver set-up as they are,
// and the admin program stores them unchecked: only IPv4 addresses are sent.
void AddDnsServers(tv::http::Headers& h, const model::Policy& policy) {
  // These views point into the policy, which outlives them here. Each is cut to 64 characters to
  // keep the log line short.
  std::vector<std::string_view> skipped;
  for (const auto& dns : policy.ClientDNS) {
    if (tv::model::DottedIpv4(dns.Ip))
      HttpAddHeader(h, "X-CSTP-DNS", dns.Ip);
    else
      skipped.push_back(std::string_view(dns.Ip).substr(0, 64));
  }
  if (!skipped.empty())
    tv::plog::Println(fmt::format("policy {:?} ({}): DNS entries that are not IPv4 addresses left out: {:?}",
                                  policy.Name, policy.Id.Hex(), fmt::join(skipped, ", ")));
}

void AddRoutes(tv::http::Headers& h, std::string_view name, const std::vector<model::Route>& routes) {
  for (const auto& r : routes) {
    if (HasControl(r.IpNet)) continue;
    // Entries that are not a network in CIDR form are left out silently, because the same lists
    // may also hold domain names, which SetPostAuthXml picks up.
    if (auto text = SplitRouteText(r.IpNet)) HttpAddHeader(h, name, *text);
  }
}

// Trims each line and joins them with nothing in between, so "<a>\n  <b>\n" becomes "<a><b>". Text
// that breaks a line between two words would have them run together.
std::string FlattenLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out += tv::text::TrimSpace(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string RemoteHost(std::string_view addr) { return std::string(addr.substr(0, addr.find(':'))); }

// The database write blocks, so it runs on the store pool while the coroutine waits. The record is
// moved into the job.
asio::awaitable<void> WriteRecord(model::ActiveLog r) {
  auto job = [r = std::move(r)]() mutable { model::WriteActiveLog(std::move(r)); };
  co_await tv::async::StorePool().RunBlocking(job);
}

}  // namespace

void HttpAddHeader(tv::http::Headers& h, std::string_view name, std::string_view value) { h.Add(name, value); }

std::optional<std::string> SplitRouteText(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string ip(cidr.substr(0, slash));
  std::string_view bits = cidr.substr(slash + 1);
  int n = -1;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // The number must use up all the text after the slash, so "24x" and an empty length are refused.
  if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size()) return std::nullopt;
  const bool v6 = ip.find(':') != std::string::npos;
  const int family = v6 ? AF_INET6 : AF_INET;
  const int width = v6 ? 128 : 32;
  if (n < 0 || n > width) return std::nullopt;
  unsigned char addr[16] = {}, mask[16] = {};
  if (inet_pton(family, ip.c_str(), addr) != 1) return std::nullopt;
  for (int i = 0; i < width / 8; ++i) {
    // Prefix bits that fall in this byte. For /20 they are 8, 8, 4 and 0, and the shift, cut to
    // its low byte, gives 255, 255, 240 and 0.
    int left = std::clamp(n - i * 8, 0, 8);
    mask[i] = static_cast<unsigned char>(0xFF00 >> left);
    addr[i] &= mask[i];
  }
  char a[INET6_ADDRSTRLEN], m[INET6_ADDRSTRLEN];
  inet_ntop(family, addr, a, sizeof a);
  inet_ntop(family, mask, m, sizeof m);
  return fmt::format("{}/{}", a, m);
}

const std::string& GatewayHostname() {
  // Looked up once, on first use; a later change of the host name is not noticed. The buffer is
  // zeroed and its last byte is kept back, so the text always ends.
  static const std::string name = [] {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

void SetPostAuthXml(const model::Policy* policy, tv::http::Headers& h) {
  if (!policy) return;
  std::vector<std::string> include, exclude;
  for (const auto& r : policy->RouteInclude)
    if (tv::model::ValidateDomain(r.IpNet)) include.push_back(r.IpNet);
  for (const auto& r : policy->RouteExclude)
    if (tv::model::ValidateDomain(r.IpNet)) exclude.push_back(r.IpNet);
  if (include.empty() && exclude.empty()) return;
  std::string inner;
  // Only one kind is sent: when both lists contain domains, the excludes win and the includes are
  // dropped.
  if (!exclude.empty())
    inner = fmt::format("<dynamic-split-exclude-domains><![CDATA[{},]]></dynamic-split-exclude-domains>",
                        fmt::join(exclude, ","));
  else
    inner = fmt::format("<dynamic-split-include-domains><![CDATA[{}]]></dynamic-split-include-domains>",
                        fmt::join(include, ","));
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<config-auth client=\"vpn\" type=\"complete\" aggregate-auth-version=\"2\">\n"
      "    <config client=\"vpn\" type=\"private\">\n"
      "        <opaque is-for=\"vpn-client\">\n"
      "            <custom-attr>\n"
      "                {}\n"
      "            </custom-attr>\n"
      "        </opaque>\n"
      "    </config>\n"
      "</config-auth>\n",
      inner);
  // A header value cannot span lines, so the indented document is flattened first.
  h.Set("X-CSTP-Post-Auth-XML", FlattenLines(xml));
}

// Writes the tunnel parameters from the input alone, reading no session state, so the caller must
// have filled every field. Set and Add differ here: DNS servers and routes repeat a header name
// once per entry, while the others appear once.
void SetTunnelHeaders(tv::http::Headers& h, const TunnelHeaderInput& in) {
  h.Set("Server", fmt::format("{} {}", config::AppName, config::AppVersion));
  h.Set("X-CSTP-Version", "1");
  h.Set("X-CSTP-Protocol", kProtocolLine);
  h.Set("X-CSTP-Address", in.Address);
  h.Set("X-CSTP-Netmask", in.Netmask);
  h.Set("X-CSTP-Base-MTU", in.BaseMtu);
  h.Set("X-CSTP-MTU", std::to_string(in.Mtu));
  h.Set("X-CSTP-Hostname", in.Hostname);
  // An empty domain, or one with control characters, leaves the header out instead of sending a
  // damaged value.
  if (!in.DefaultDomain.empty() && !HasControl(in.DefaultDomain)) h.Set("X-CSTP-Default-Domain", in.DefaultDomain);
  if (in.Policy) {
    AddDnsServers(h, *in.Policy);
    AddRoutes(h, "X-CSTP-Split-Include", in.Policy->RouteInclude);
    AddRoutes(h, "X-CSTP-Split-Exclude", in.Policy->RouteExclude);
  }
  h.Set("X-CSTP-Lease-Duration", "1209600");
  h.Set("X-CSTP-Session-Timeout", "none");
  h.Set("X-CSTP-Session-Timeout-Alert-Interval", "60");
  h.Set("X-CSTP-Session-Timeout-Remaining", "none");
  h.Set("X-CSTP-Idle-Timeout", "18000");
  h.Set("X-CSTP-Disconnected-Timeout", "18000");
  h.Set("X-CSTP-Keep", "true");
  h.Set("X-CSTP-Tunnel-All-DNS", "false");
  h.Set("X-CSTP-Rekey-Time", "86400");
  h.Set("X-CSTP-Rekey-Method", "new-tunnel");
  h.Set("X-CSTP-Keepalive", std::to_string(in.Keepalive));
  h.Set("X-CSTP-DPD", std::to_string(in.Dpd));
  h.Set("X-CSTP-TCP-Keepalive", in.OwnClient ? "true" : "false");
  h.Set("X-CSTP-License", "accept");
  h.Set("X-CSTP-Routing-Filtering-Ignore", "false");
  h.Set("X-CSTP-Quarantine", "false");
  h.Set("X-CSTP-Disable-Always-On-VPN", "false");
  h.Set("X-CSTP-Client-Bypass-Protocol", in.OwnClient ? "false" : "true");
  h.Set("X-CSTP-MSIE-Proxy-Lockdown", "true");
  h.Set("X-CSTP-Smartcard-Removal-Disconnect", "true");
  h.Set("X-CSTP-Server-Name", fmt::format("{} {}", config::AppName, config::AppVersion));
  // Sent only when compression was agreed for this channel; the DTLS channel has its own flag and
  // header below.
  if (in.CstpLzs) h.Set("X-CSTP-Content-Encoding", "lzs");
  h.Set("X-DTLS-MTU", std::to_string(in.Mtu));
  h.Set("X-DTLS-Session-ID", in.DtlsSessionId);
  h.Set("X-DTLS-Port", in.DtlsPort);
  h.Set("X-DTLS-DPD", std::to_string(in.Dpd));
  h.Set("X-DTLS-Keepalive", std::to_string(in.Keepalive));
  h.Set("X-DTLS-Rekey-Time", "86400");
  h.Set("X-DTLS-Rekey-Method", "new-tunnel");
  h.Set("X-DTLS12-CipherSuite", in.DtlsSuite);
  if (in.DtlsLzs) h.Set("X-DTLS-Content-Encoding", "lzs");
  // Mobile clients get the domain lists only when they come in through VpnTunnel.
  if (!in.Mobile || in.OwnClient) SetPostAuthXml(in.Policy, h);
}

namespace {

// A 401 means that the session or account does not permit a tunnel, and a 503 that the server
// could not provide one. Both leave before the connection is taken over, as ordinary HTTP answers.
asio::awaitable<void> OpenTunnel(Context& c, bool own_client) {
  const auto& s = config::Get();
  const auto& req = c.req.headers;
  const std::string cookie = CookieValue(req, "webvpn");
  if (cookie.empty()) {
    c.res.status = 401;
    co_return;
  }
  auto sess = session::SToken2Sess(cookie);
  if (!sess) {
    c.res.status = 401;
    co_return;
  }
  // The account may have been frozen or have expired since the login.
  auto find_account = [id = sess->AccountId] { return model::GetAccountById(id); };
  auto account = co_await tv::async::StorePool().RunBlocking(find_account);
  // A failed query is kept apart from a missing account: it answers 503 and leaves the session
  // alone, so a database outage does not log users out.
  if (!account && !account.error().not_found) {
    tv::plog::Println(fmt::format("tunnel of {}: database unavailable: {}", sess->AccountName, account.error().text));
    c.res.status = 503;
    co_return;
  }
  if (!account || !model::MayOpenTunnel(*account, tv::record::Time::Now())) {
    tv::plog::Println(fmt::format("tunnel of {} refused: the account is frozen or has expired", sess->AccountName));
    // The whole session is closed, not just this attempt, so the same cookie is of no further use.
    co_await session::CloseSess(sess->Token, model::LogoutAccountDisabled);
    c.res.status = 401;
    co_return;
  }
  bool store_failed = false;
  auto conn = co_await sess->NewConn(&store_failed);
  if (!conn) {
    c.res.status = store_failed ? 503 : 401;
    co_return;
  }

  // The thread that will carry the tunnel, known before the answer leaves:
  // a DTLS channel may come up before the device does.
  auto slot = TakeTunnelSlot();
  {
    // DataExecutor is shared with the code that brings up the DTLS channel, so it is written under
    // the session lock.
    std::lock_guard lock(sess->mux);
    conn->DataExecutor = slot->Executor();
  }
  const bool mobile = req.Get("X-Cstp-License") == "mobile";
  const std::string secret(req.Get("X-DTLS-Master-Secret"));
  // Has to come before the device is created and before in.Mtu is read, as both use the resulting
  // value.
  conn->SetMtu(req.Get("X-CSTP-MTU"));
  TunnelHeaderInput in;
  in.Keepalive = mobile ? s.MobileKeepalive : s.CstpKeepalive;
  in.Dpd = mobile ? s.MobileDpd : s.CstpDpd;
  {
    std::lock_guard lock(sess->mux);
    // A DTLS resumption needs the 48-byte secret; anything else is not kept.
    conn->MasterSecret =
        secret.size() == 96 && std::all_of(secret.begin(), secret.end(), [](unsigned char ch) { return std::isxdigit(ch); })
            ? secret
            : std::string();
    conn->RemoteAddr = RemoteHost(c.req.remote_addr);
    conn->UserAgent = tv::text::Lower(req.Get("User-Agent"));
    std::string local(req.Get("X-Cstp-Local-Address-Ip4"));
    in_addr probe{};
    // The address is the client's own claim, so it is kept only if it parses as IPv4; otherwise
    // the field is empty.
    conn->LocalIp = inet_pton(AF_INET, local.c_str(), &probe) == 1 ? local : std::string();
    conn->CstpDpd = in.Dpd;
    in.Mtu = conn->Mtu;
  }
  // The device is up before the answer leaves: nothing the client sends
  // after it has to wait for one.
  auto tun = co_await OpenTunDevice(conn);
  if (!tun) {
    co_await conn->Close();
    c.res.status = 503;
    co_return;
  }
  const size_t colon = s.ServerDTLSAddr.find(':');
  // Everything after the first colon, so ":443" gives "443"; a setting without a colon is taken as
  // the port itself.
  in.DtlsPort = colon == std::string::npos ? s.ServerDTLSAddr : s.ServerDTLSAddr.substr(colon + 1);
  in.DtlsSuite = checkDtls12Ciphersuite(req.Get("X-Dtls12-Ciphersuite"));
  in.CstpLzs = conn->SetPickCmp("cstp", req.Get("X-Cstp-Accept-Encoding")).second;
  in.DtlsLzs = conn->SetPickCmp("dtls", req.Get("X-Dtls-Accept-Encoding")).second;
  in.Address = conn->IpText();
  in.Netmask = session::Long2ip(session::IpPool().Ipv4Mask);
  in.BaseMtu = std::string(req.Get("X-CSTP-Base-MTU"));
  // Points into the connection's own policy, which conn keeps alive while the headers are built.
  in.Policy = conn->Policy ? &*conn->Policy : nullptr;
  in.Mobile = mobile;
  in.OwnClient = own_client;
  in.DefaultDomain = s.DefaultDomain;
  in.Hostname = GatewayHostname();
  in.DtlsSessionId = sess->DtlsSid;
  SetTunnelHeaders(c.res.headers, in);
  c.res.status = 200;
  c.res.body.clear();

  auto raw = co_await c.TakeOver();
  // The descriptor still belongs to this function here, so it is closed by hand before the
  // connection is.
  if (!raw || !(*raw)->tls) {
    ::close(*tun);
    co_await conn->Close();
    co_return;
  }
  // Stamped before the tunnel starts, written after: a tunnel that ends at
  // once still has its records in order, in the record queue too.
  auto record = session::TunnelRecord(*conn, model::ActiveStatusConnected);
  // From here on the descriptor and the slot are the tunnel's, and this function no longer touches
  // them.
  StartCstp(std::move(slot), *raw, conn, *tun);
  co_await WriteRecord(std::move(record));
}

}  // namespace

asio::awaitable<void> LinkTunnel(Context& c) { co_await OpenTunnel(c, false); }

asio::awaitable<void> VpnTunnel(Context& c) {
  // Set before the method is looked at, so the preflight answer and the refusals from OpenTunnel
  // carry them too.
  c.res.headers.Set("Access-Control-Allow-Origin", "*");
  c.res.headers.Set("Access-Control-Allow-Headers", "*");
  // A browser's preflight has no cookie to check and must not open a tunnel, so it is answered
  // here with an empty 200.
  if (c.req.method == "OPTIONS") {
    c.res.status = 200;
    c.res.body.clear();
    co_return;
  }
  co_await OpenTunnel(c, true);
}

}  // namespace tvpn::internal::core
