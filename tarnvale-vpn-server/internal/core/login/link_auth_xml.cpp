/*
 * Turns the body of a login POST into a ClientRequest, and a RequestData back into an XML answer,
 * and derives the account name and hardware address a login goes by. The login code parses first,
 * branches on Type, and normalises a typed name before the throttle and the password check see it.
 * It picks the hardware address once the session exists, because the session's token is the last
 * seed for it. The functions keep no state between calls, and values are escaped as they are
 * placed in a document.
 */
#include "tarnvale-vpn-server/internal/core/login/link_auth.h"

#include <fmt/format.h>
#include <pugixml.hpp>

#include "lib/digest/digest.h"
#include "lib/text/ascii_case.h"
#include "lib/text/hex.h"
#include "tarnvale-vpn-server/internal/core/login/xml_text.h"

// The documents of the XML login exchange: reading the client's request and
// rendering the two answers; no I/O.
namespace tvpn::internal::core {
namespace {

using tv::text::HexValue;

// Hardware address text: pairs joined by ':' or '-', or groups of four
// digits joined by '.'; 6, 8 or 20 bytes.
std::optional<std::vector<uint8_t>> ParseMac(std::string_view s) {
  std::vector<uint8_t> out;
  // The length is tested before s[4] is read, so short or empty text falls through to nullopt. 14
  // is the shortest dotted form, 6 bytes as "0011.2233.4455".
  if (s.size() >= 14 && s[4] == '.') {
    // With one separator between groups the length is 5k-1 (14 for three groups), so each group
    // has its four digits and the reads below stay inside the text. It also rules out a trailing
    // dot.
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    for (size_t i = 0; i < s.size(); i += 5) {
      if (i + 4 < s.size() && s[i + 4] != '.') return std::nullopt;
      for (size_t j = 0; j < 4; j += 2) {
        int a = HexValue(s[i + j]), b = HexValue(s[i + j + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(a * 16 + b));
      }
    }
  } else if (s.size() >= 17 && (s[2] == ':' || s[2] == '-')) {
    const char sep = s[2];
    // The same rule for pairs: 3k-1 characters, 17 for 6 bytes. The separator found first must be
    // used throughout, so "00:11-22:33:44:55" is refused.
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    for (size_t i = 0; i < s.size(); i += 3) {
      if (i + 2 < s.size() && s[i + 2] != sep) return std::nullopt;
      int a = HexValue(s[i]), b = HexValue(s[i + 1]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<uint8_t>(a * 16 + b));
    }
  } else {
    return std::nullopt;
  }
  // Well-formed text can still have the wrong length: 7 pairs pass the loop and are refused here.
  if (out.size() != 6 && out.size() != 8 && out.size() != 20) return std::nullopt;
  return out;
}

std::string FormOptions(const RequestData& d) {
  std::string out;
  for (const auto& g : d.Groups) {
    // Compared before escaping, so a group holding "&" still matches. If the client named no
    // listed group, no option is marked selected.
    out += g == d.Group ? "<option selected=\"true\">" : "<option>";
    out += XmlEscape(g);
    out += "</option>\n";
  }
  return out;
}

std::string AuthRequest(const RequestData& d) {
  std::string error;
  // The error element is built with its own indent and line end, so a form without an error gets
  // no blank line. fmt leaves "%s" as it stands; the message itself travels in param1.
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
  while (true) {
    size_t nl = banner.find('\n', start);
    // Each line is escaped by itself and the reference added afterwards; escaping the joined text
    // would turn its "&" into "&amp;". "a\nb" gives "a&#x0A;b", and a final line feed is kept,
    // since substr at the end of the text yields an empty piece.
    out += XmlEscape(banner.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out += "&#x0A;";
    start = nl + 1;
  }
  return out;
}

std::string AuthComplete(const RequestData& d) {
  // The placeholders are filled by position and all take strings, so a swapped argument would
  // still compile. The order is session id, token, banner, certificate hash, profile hash.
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

}  // namespace

std::optional<ClientRequest> ParseClientRequest(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  // A null pugixml node has an empty name and yields empty text and attributes. That is why the
  // lookups below need no checks, and why an absent element ends up as an empty field. The values
  // are copied into strings because pugixml's pointers die with doc.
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
  // Each element overwrites the one before, so an empty last element discards an earlier address.
  for (auto m : root.child("mac-address-list").children("mac-address")) r.MacAddress = m.text().get();
  return r;
}

std::string tplRequest(int kind, const RequestData& d) {
  // Any kind other than kTplAuthComplete renders the login form.
  return kind == kTplAuthComplete ? AuthComplete(d) : AuthRequest(d);
}

std::string NormaliseAccountName(std::string_view name) {
  std::string n = tv::text::Lower(name);
  if (n.ends_with(kMailDomainSuffix)) n.resize(n.size() - kMailDomainSuffix.size());
  return n;
}

MacChoice PickMac(std::string_view mac_text, std::string_view unique_id_global, std::string_view token) {
  MacChoice out;
  // Absent and malformed addresses both take the fallback, so a bad address does not fail the
  // login.
  if (auto hw = ParseMac(mac_text)) {
    out.hw = std::move(*hw);
  } else {
    std::string_view seed = unique_id_global;
    // A unique id gives the same address at each login. The token is the seed of last resort, and
    // unique = false tells the caller that the address is not tied to a device.
    if (seed.empty()) {
      seed = token;
      out.unique = false;
    }
    const std::string md = tv::digest::Md5(seed);
    // 0x02 sets the locally administered bit and leaves the multicast bit clear, as a made-up
    // unicast address needs. With the five digest bytes the address has 6.
    out.hw = {0x02};
    out.hw.insert(out.hw.end(), md.begin(), md.begin() + 5);
  }
  for (size_t i = 0; i < out.hw.size(); ++i) {
    if (i) out.text += ':';
    // Two digits with a leading zero, so 0x02 0x0a reads "02:0a" whichever form the client sent.
    out.text += fmt::format("{:02x}", out.hw[i]);
  }
  return out;
}

}  // namespace tvpn::internal::core
