/*
 * Runs the XML login exchange for VPN clients, with a password or with the own client's token.
 * LinkAuth and VpnAuth both enter AuthExchange, which checks the client headers, parses the body
 * and branches on its type: init gets the form, auth-reply reaches Login, directly or through
 * TokenLogin, and logout ends a session. Login tests the device, the credentials and the policy in
 * that order, then logs the attempt and creates the session whose values fill the final answer.
 * Store lookups are awaited on the blocking pool, so that they do not hold up the thread that runs
 * the coroutines.
 */
#include "tarnvale-vpn-server/internal/core/link_auth.h"

#include <openssl/md5.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "lib/async/worker_pool.h"
#include "tarnvale-vpn-server/config/config.h"
#include "tarnvale-vpn-server/internal/core/own_client_request.h"
#include "tarnvale-vpn-server/internal/core/xml_text.h"
#include "tarnvale-vpn-server/internal/model/account_check.h"
#include "tarnvale-vpn-server/internal/model/store.h"
#include "tarnvale-vpn-server/internal/session/session_registry.h"
#include "tarnvale-vpn-server/pkg/utils/user_agent.h"

namespace tvpn::internal::core {
namespace {

namespace asio = boost::asio;
using tv::http::Context;

// The client gets this one text whatever reason the password check returned; that reason goes into
// the activity record instead.
constexpr const char* kWrongLogin = "用户名或密码错误";
constexpr const char* kSecurityMode = "安全增强模式开启，第三方客户端无法使用";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a UTF-8 byte can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

std::string UpToColon(std::string_view addr) { return std::string(addr.substr(0, addr.find(':'))); }

// -1 marks a character that is no hex digit, so callers test both digits before they combine them:
// "5e" gives 5 * 16 + 14 = 94.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Hardware address text: pairs joined by ':' or '-', or groups of four
// digits joined by '.'; 6, 8 or 20 bytes.
std::optional<std::vector<uint8_t>> ParseMac(std::string_view s) {
  std::vector<uint8_t> out;
  // The length is tested first so that s[4] exists. A group takes five characters with its dot and
  // the last one has no dot, so the length plus one must divide by 5: 14 characters make 15 / 5 =
  // 3 groups of two bytes, 6 bytes in all.
  if (s.size() >= 14 && s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    for (size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return std::nullopt;
      for (size_t j = 0; j < 4; j += 2) {
        int a = HexDigit(s[i + j]), b = HexDigit(s[i + j + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(a * 16 + b));
      }
    }
  } else if (s.size() >= 17 && (s[2] == ':' || s[2] == '-')) {
    // The first separator fixes the one for the whole text, so a mix of ':' and '-' is refused.
    // Here 17 characters make 18 / 3 = 6 bytes.
    const char sep = s[2];
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    for (size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != sep) return std::nullopt;
      int a = HexDigit(s[i]), b = HexDigit(s[i + 1]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<uint8_t>(a * 16 + b));
    }
  } else {
    return std::nullopt;
  }
  // The shape tests let other lengths through: 24 characters in the dotted form pass as five
  // groups, and their 10 bytes are refused only here.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return std::nullopt;
  return out;
}

// The comparison uses the raw text, before escaping. When d.Group is not in the list, no option is
// marked as selected.
std::string FormOptions(const RequestData& d) {
  std::string out;
  for (const auto& g : d.Groups) {
    out += g == d.Group ? "<option selected=\"true\">" : "<option>";
    out += XmlEscape(g);
    out += "</option>\n";
  }
  return out;
}

std::string AuthRequest(const RequestData& d) {
  std::string error;
  // With an empty Error the {1} slot below stays empty and the form has no error element. fmt
  // fills only the braces, so the %s goes out as written, beside the param1 that carries the text.
  if (!d.Error.empty())
    error = fmt::format("        <error id=\"88\" param1=\"{}\" param2=\"\">登陆失败:  %s</error>\n",
                        XmlEscape(d.Error));
  const std::string group = XmlEscape(d.Group);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<config-auth client=\"vpn\" type=\"auth-request\" aggregate-auth-version=\"2\">\n"
      "    <opaque is-for=\"sg\">\n"
      "        <tunnel-group>{0}</tunnel-group>\n"
      "        <group-alias>{0}</group-alias>\n"
      "        <aggauth-handle>168179266</aggauth-handle>\n"
      "        <config-hash>1595829378234</config-hash>\n"
      "        <auth-method>multiple-cert</auth-method>\n"
      "        <auth-method>single-sign-on-v2</auth-method>\n"
      "    </opaque>\n"
      "    <auth id=\"main\">\n"
      "        <title>Login</title>\n"
      "        <message>请输入你的用户名和密码</message>\n"
      "        <banner></banner>\n"
      "{1}"
      "        <form>\n"
      "            <input type=\"text\" name=\"username\" label=\"Username:\"></input>\n"
      "            <input type=\"password\" name=\"password\" label=\"Password:\"></input>\n"
      "            <select name=\"group_list\" label=\"GROUP:\">\n"
      "{2}"
      "            </select>\n"
      "        </form>\n"
      "    </auth>\n"
      "</config-auth>\n",
      group, error, FormOptions(d));
}

// Escaped like every value; the line feed becomes the character reference.
std::string BannerText(std::string_view banner) {
  std::string out;
  size_t start = 0;
  // The reference is added after the escaping, which would otherwise escape its ampersand too. A
  // trailing line feed leaves start equal to the size, which substr accepts, and the last part is
  // then empty.
  while (true) {
    size_t nl = banner.find('\n', start);
    out += XmlEscape(banner.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += "&#x0A;";
    start = nl + 1;
  }
  return out;
}

// The arguments fill the braces by position: session id, token, banner, certificate hash, profile
// hash. Swapping two of them would still compile, so the text and the argument list must change
// together.
std::string AuthComplete(const RequestData& d) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<config-auth client=\"vpn\" type=\"complete\" aggregate-auth-version=\"2\">\n"
      "    <session-id>{}</session-id>\n"
      "    <session-token>{}</session-token>\n"
      "    <auth id=\"success\">\n"
      "        <banner>{}</banner>\n"
      "        <message id=\"0\" param1=\"\" param2=\"\"></message>\n"
      "    </auth>\n"
      "    <capabilities>\n"
      "        <crypto-supported>ssl-dhe</crypto-supported>\n"
      "    </capabilities>\n"
      "    <config client=\"vpn\" type=\"private\">\n"
      "        <vpn-base-config>\n"
      "            <server-cert-hash>{}</server-cert-hash>\n"
      "        </vpn-base-config>\n"
      "        <opaque is-for=\"vpn-client\"></opaque>\n"
      "        <vpn-profile-manifest>\n"
      "            <vpn rev=\"1.0\">\n"
      "                <file type=\"profile\" service-type=\"user\">\n"
      "                    <uri>/profile.xml</uri>\n"
      "                    <hash type=\"sha1\">{}</hash>\n"
      "                </file>\n"
      "            </vpn>\n"
      "        </vpn-profile-manifest>\n"
      "    </config>\n"
      "</config-auth>\n",
      XmlEscape(d.SessionId), XmlEscape(d.SessionToken), BannerText(d.Banner), XmlEscape(d.CertHash),
      XmlEscape(d.ProfileHash));
}

// A refused login also gets status 200, since the reason travels inside the form. The group the
// client chose is echoed, but the list offers only the company name, so an option is preselected
// only when the two are equal.
void AnswerForm(Context& c, const ClientRequest& cr, std::string error) {
  RequestData d;
  d.Group = cr.GroupSelect;
  d.Groups = {config::Get().CompanyName};
  d.Error = std::move(error);
  c.res.status = 200;
  c.res.body = tplRequest(kTplAuthRequest, d);
}

// The record is moved into the job, so the worker owns its data. The result of AddActiveLog is
// dropped: a log entry that fails does not stop the login.
asio::awaitable<void> WriteActiveLog(model::ActiveLog record) {
  auto job = [r = std::move(record)] { (void)model::AddActiveLog(r); };
  co_await tv::async::BlockingPool().RunBlocking(job);
}

// Who logs in: a name whose password is checked, or the account the own
// client's token already proved, with its device.
struct LoginBy {
  std::string name;
  // Null means that the password must be checked. The pointer does not own the account: TokenLogin
  // keeps it in its own frame while it awaits Login.
  const model::Account* token_account = nullptr;
  std::string device_code;
  bool device_enabled = true;
};

// The reference parameters are used after suspension points, so the caller must keep their objects
// alive until this finishes; both callers do so by awaiting it at once.
asio::awaitable<void> Login(Context& c, const ClientRequest& cr, const LoginBy& who) {
  const std::string& name = who.name;
  const std::string remote = UpToColon(c.req.remote_addr);
  const std::string ua = Lower(c.req.headers.Get("User-Agent"));
  const auto agent = pkg::utils::ParseUserAgent(ua);

  model::ActiveLog rec;
  rec.AccountName = name;
  rec.RemoteAddr = remote;
  rec.OsName = agent.os;
  rec.ClientName = agent.client;
  rec.ClientVersion = agent.version;
  rec.DeviceType = cr.DeviceId.DeviceType;
  rec.PlatformVersion = cr.DeviceId.PlatformVersion;
  // Holds for an accepted login; each branch that refuses one overwrites Status and fills Info
  // before the record is written.
  rec.Status = model::ActiveStatusLogin;
  rec.DeviceCode = who.device_code;
  rec.CreateTime = tv::record::Time::Now();

  if (!who.device_enabled) {
    rec.Status = model::ActiveStatusRefused;
    rec.Info = kDeviceNotEnabled;
    co_await WriteActiveLog(rec);
    AnswerForm(c, cr, kDeviceNotEnabled);
    co_return;
  }

  std::string account_id;
  if (who.token_account) {
    account_id = who.token_account->Id.Hex();
  } else {
    auto checked = co_await model::CheckAccountOnPool(name, cr.Auth.Password);
    if (!checked) {
      rec.Status = model::ActiveStatusRefused;
      rec.Info = checked.error();
      co_await WriteActiveLog(rec);
      AnswerForm(c, cr, kWrongLogin);
      co_return;
    }
    // The job runs on another thread and gets its own copy of the name. An account that cannot be
    // loaded after a good password check, such as one deleted in between, ends in 400 without the
    // form.
    auto load_account = [name] { return model::GetAccountByName(name); };
    auto account = co_await tv::async::BlockingPool().RunBlocking(load_account);
    if (!account) {
      c.res.status = 400;
      co_return;
    }
    account_id = account->Id.Hex();
  }

  auto load_policy = [account_id] { return model::AggregatePolicy(account_id); };
  auto policy = co_await tv::async::BlockingPool().RunBlocking(load_policy);
  if (policy && policy->SecurityMode) {
    rec.Status = model::ActiveStatusRefused;
    rec.Info = kSecurityMode;
    co_await WriteActiveLog(rec);
    AnswerForm(c, cr, kSecurityMode);
    co_return;
  }

  co_await WriteActiveLog(rec);

  auto sess = session::NewSession();
  // The session must exist by now, because its token is the last seed PickMac falls back on.
  const MacChoice mac = PickMac(cr.MacAddress, cr.DeviceId.UniqueIdGlobal, sess->Token);
  sess->AccountName = name;
  sess->AccountId = account_id;
  sess->DeviceCode = who.device_code;
  sess->UniqueIdGlobal = cr.DeviceId.UniqueIdGlobal;
  sess->UserAgent = ua;
  sess->OSName = agent.os;
  sess->ClientName = agent.client;
  sess->ClientVersion = agent.version;
  sess->DeviceType = cr.DeviceId.DeviceType;
  sess->PlatformVersion = cr.DeviceId.PlatformVersion;
  sess->RemoteAddr = remote;
  sess->UniqueMac = mac.unique;
  // An address can have 6, 8 or 20 bytes, so the copy is cut to what MacHw holds and never writes
  // past its end. MacAddr keeps the text of all the bytes.
  std::copy_n(mac.hw.begin(), std::min(mac.hw.size(), sess->MacHw.size()), sess->MacHw.begin());
  sess->MacAddr = mac.text;

  auto load_setting = [] { return model::GetSetting(); };
  auto setting = co_await tv::async::BlockingPool().RunBlocking(load_setting);
  if (!setting) {
    c.res.status = 400;
    co_return;
  }

  RequestData d;
  d.SessionId = sess->Sid;
  // The client receives Cookie() as its session token, not the Token that served as a seed above.
  d.SessionToken = sess->Cookie();
  d.Banner = setting->Banner;
  d.ProfileHash = config::Get().ProfileXMLHash;
  d.CertHash = config::CertHash();
  c.res.status = 200;
  c.res.body = tplRequest(kTplAuthComplete, d);
}

// The token proves the account and names the device; the device must have
// an authorisation from a password login.
asio::awaitable<void> TokenLogin(Context& c, const ClientRequest& cr) {
  // A missing token, account or device authorisation ends in a bare 400. A device that is known
  // but not enabled goes on to Login, which logs the refusal and answers with the form and a
  // reason.
  auto claims = ReadClientToken(c.req);
  if (!claims) {
    c.res.status = 400;
    co_return;
  }
  auto account = co_await TokenAccount(*claims);
  if (!account) {
    c.res.status = 400;
    co_return;
  }
  // The id and the code are copied into the job, so it does not refer to claims from the other
  // thread.
  auto find_auth = [id = claims->AccountId, code = claims->DeviceCode] {
    return model::GetAccountDeviceAuthInfoByAccountIdAndDeviceCode(id, code);
  };
  auto auth = co_await tv::async::BlockingPool().RunBlocking(find_auth);
  if (!auth) {
    c.res.status = 400;
    co_return;
  }
  LoginBy who{.name = account->Name,
              .token_account = &*account,
              .device_code = claims->DeviceCode,
              .device_enabled = auth->Status == 1};
  co_await Login(c, cr, who);
}

}  // namespace

// Fails only when the text does not parse or has another root element. A missing child or
// attribute is no error: pugixml returns null handles that read as empty strings, so callers must
// expect empty fields.
std::optional<ClientRequest> ParseClientRequest(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "config-auth") return std::nullopt;
  ClientRequest r;
  r.Type = root.attribute("type").value();
  r.GroupSelect = root.child("group-select").text().get();
  r.SessionToken = root.child("session-token").text().get();
  auto auth = root.child("auth");
  r.Auth.AccountName = auth.child("username").text().get();
  r.Auth.Password = auth.child("password").text().get();
  auto dev = root.child("device-id");
  r.DeviceId.DeviceType = dev.attribute("device-type").value();
  r.DeviceId.PlatformVersion = dev.attribute("platform-version").value();
  r.DeviceId.UniqueIdGlobal = dev.attribute("unique-id-global").value();
  // Each turn overwrites the field, so the last address in the list counts.
  for (auto m : root.child("mac-address-list").children("mac-address")) r.MacAddress = m.text().get();
  return r;
}

// Every kind other than kTplAuthComplete yields the login form.
std::string tplRequest(int kind, const RequestData& d) {
  return kind == kTplAuthComplete ? AuthComplete(d) : AuthRequest(d);
}

std::string NormaliseAccountName(std::string_view name) {
  std::string n = Lower(name);
  // The name is already in lower case, so the suffix is found however the user typed it, provided
  // the constant is lower case itself. It is cut once, and a name made of the suffix alone becomes
  // empty.
  if (n.ends_with(kMailDomainSuffix)) n.resize(n.size() - kMailDomainSuffix.size());
  return n;
}

// Tries the client's own address, then a hash of its unique id, then a hash of the session token.
// The same id gives the same address at the next login; an address made from the token does not
// last, so `unique` is cleared for it.
MacChoice PickMac(std::string_view mac_text, std::string_view unique_id_global, std::string_view token) {
  MacChoice out;
  if (auto hw = ParseMac(mac_text)) {
    out.hw = std::move(*hw);
  } else {
    std::string_view seed = unique_id_global;
    if (seed.empty()) {
      seed = token;
      out.unique = false;
    }
    unsigned char md[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), md);
    // The first byte marks the address as locally administered and unicast, which keeps it apart
    // from addresses assigned to vendors. Five bytes of the hash fill it up to six.
    out.hw = {0x02, md[0], md[1], md[2], md[3], md[4]};
  }
  // The colon goes before each byte but the first, and leading zeros are kept, so 6 bytes always
  // give 6 * 3 - 1 = 17 characters.
  for (size_t i = 0; i < out.hw.size(); ++i) {
    if (i) out.text += ':';
    out.text += fmt::format("{:02x}", out.hw[i]);
  }
  return out;
}

bool PassesClientGate(const tv::http::Request& req) {
  const std::string ua = Lower(req.headers.Get("User-Agent"));
  const bool known = ua.find("anyconnect") != std::string::npos || ua.find("openconnect") != std::string::npos ||
                     ua.find("tarnvale") != std::string::npos || ua.find("brevano") != std::string::npos;
  return known && req.headers.Get("X-Aggregate-Auth") == "1" && req.headers.Get("X-Transcend-Version") == "1";
}

namespace {

// The exchange both login routes share; `token_login` takes the identity
// from the own client's token instead of the name and password.
asio::awaitable<void> AuthExchange(Context& c, bool token_login) {
  if (!PassesClientGate(c.req)) {
    c.res.status = 403;
    c.res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    c.res.body = "error request";
    co_return;
  }
  auto cr = ParseClientRequest(c.req.body);
  if (!cr) {
    c.res.status = 400;
    co_return;
  }
  // Needs no credentials besides the session token. A logout without a token deletes nothing and
  // is still answered with 200.
  if (cr->Type == "logout") {
    if (!cr->SessionToken.empty()) co_await session::DelSessByStoken(cr->SessionToken);
    c.res.status = 200;
    co_return;
  }
  if (cr->Type == "init") {
    AnswerForm(c, *cr, "");
    co_return;
  }
  if (cr->Type != "auth-reply") {
    c.res.status = 400;
    co_return;
  }
  if (!token_login) {
    // Normalised once here, so the password check, the account lookup, the log and the session all
    // see the same spelling.
    LoginBy who{.name = NormaliseAccountName(cr->Auth.AccountName)};
    co_await Login(c, *cr, who);
    co_return;
  }
  co_await TokenLogin(c, *cr);
}

}  // namespace

asio::awaitable<void> LinkAuth(Context& c) { co_await AuthExchange(c, false); }

asio::awaitable<void> VpnAuth(Context& c) {
  // A browser's preflight lacks the headers that PassesClientGate asks for, so it has to be
  // answered before AuthExchange would turn it into a 403.
  if (AnswerPreflight(c)) co_return;
  co_await AuthExchange(c, true);
}

asio::awaitable<void> LinkHome(Context& c) {
  c.res.headers.Set("Server", "Tarnvale");
  c.res.headers.Set("Content-Type", "text/html; charset=utf-8");
  c.res.headers.Del("X-Aggregate-Auth");
  const std::string ua = Lower(c.req.headers.Get("User-Agent"));
  // A VPN client that asks for the page with "Connection: close" gets 400 and no page, before the
  // settings are loaded. Both headers are compared in lower case, so their spelling does not
  // matter.
  if (Lower(c.req.headers.Get("Connection")) == "close" &&
      (ua.find("anyconnect") != std::string::npos || ua.find("openconnect") != std::string::npos)) {
    c.res.headers.Set("Connection", "close");
    c.res.status = 400;
    co_return;
  }
  auto load_setting = [] { return model::GetSetting(); };
  auto setting = co_await tv::async::BlockingPool().RunBlocking(load_setting);
  if (!setting) {
    c.res.headers.Set("Connection", "close");
    c.res.status = 400;
    co_return;
  }
  c.res.status = 200;
  c.res.body = setting->HomePage + "\n";
}

}  // namespace tvpn::internal::core
