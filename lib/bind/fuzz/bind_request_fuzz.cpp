// libFuzzer target: a request body bound into a request record, by every
// decoder a media type selects (JSON, XML, YAML, TOML, form, multipart) and
// by the JSON-only binding the own client's routes use. No input may throw
// past the binding or fault; failures are error texts.
#include <cstdint>
#include <string>

#include "lib/bind/bind.h"

namespace {

struct Record {
  std::string Name, Password;
  int64_t Count = 0;
  bool On = false;
  std::vector<std::string> Tags;
  static constexpr const char* kTypeName = "Record";
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("Name", r.Name, {.json = "username", .form = "username", .binding = "required", .validate = "required"});
    v.Text("Password", r.Password, {.json = "password", .form = "password"});
    v.Int("Count", r.Count, {.json = "count", .form = "count"});
    v.Bool("On", r.On, {.json = "on", .form = "on"});
    v.TextList("Tags", r.Tags, {.json = "tags", .form = "tags"});
  }
};

constexpr const char* kTypes[] = {
    "application/json", "application/xml", "text/xml", "application/x-yaml", "application/toml",
    "multipart/form-data; boundary=xyz", "multipart/form-data", "application/x-www-form-urlencoded",
    "application/msgpack", "", "text/plain",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  tv::bind::Request req;
  req.method = (data[0] & 0x80) ? "GET" : (data[0] & 0x40) ? "PUT" : "POST";
  req.content_type = kTypes[(data[0] & 0x3f) % std::size(kTypes)];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // A GET binds its query; anything else its body.
  if (req.method == "GET")
    req.query = std::string(rest);
  else
    req.body = std::string(rest);
  Record a;
  (void)tv::bind::BindRequest(a, req);
  Record b;
  (void)tv::bind::BindJsonBody(b, rest);
  return 0;
}
