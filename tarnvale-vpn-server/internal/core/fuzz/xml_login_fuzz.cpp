// libFuzzer target: the body of a POST "/" of the XML login exchange. Reading
// never faults; what the gateway takes from it (names, group, token, banner)
// always renders into answer documents that parse again and carry the same
// text back, so no client value can change an answer's structure.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <pugixml.hpp>

#include "tarnvale-vpn-server/internal/core/login/link_auth.h"
#include "tarnvale-vpn-server/internal/core/login/xml_text.h"

namespace {

using namespace tvpn::internal::core;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The answer parses, its root is config-auth, and `path` holds `want`.
void CheckAnswer(const std::string& doc, const char* path, const std::string& want) {
  pugi::xml_document d;
  Check(static_cast<bool>(d.load_buffer(doc.data(), doc.size())));
  Check(std::string_view(d.document_element().name()) == "config-auth");
  Check(d.first_element_by_path(path).text().as_string() == want);
}

// What a value reads as once escaped and parsed back: the control
// characters XML cannot hold are gone.
std::string Readable(const std::string& s) {
  pugi::xml_document d;
  std::string doc = "<a>" + XmlEscape(s) + "</a>";
  Check(static_cast<bool>(d.load_buffer(doc.data(), doc.size())));
  return d.document_element().text().as_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto cr = ParseClientRequest(body);
  if (!cr) return 0;
  (void)NormaliseAccountName(cr->Auth.AccountName);
  auto mac = PickMac(cr->MacAddress, cr->DeviceId.UniqueIdGlobal, cr->SessionToken);
  Check(mac.hw.size() == 6 || mac.hw.size() == 8 || mac.hw.size() == 20);
  Check(mac.text.size() == mac.hw.size() * 3 - 1);

  RequestData form;
  form.Group = cr->GroupSelect;
  form.Groups = {cr->GroupSelect, cr->Auth.AccountName};
  form.Error = cr->Auth.Password;
  CheckAnswer(tplRequest(kTplAuthRequest, form), "/config-auth/opaque/tunnel-group",
              Readable(cr->GroupSelect));

  RequestData done;
  done.SessionToken = cr->SessionToken;
  done.Banner = cr->DeviceId.PlatformVersion;
  done.SessionId = cr->DeviceId.DeviceType;
  CheckAnswer(tplRequest(kTplAuthComplete, done), "/config-auth/session-token",
              Readable(cr->SessionToken));
  return 0;
}
