// libFuzzer target: a request body bound into a request record, by every
// decoder a media type selects (JSON, MessagePack, XML, YAML, TOML, form,
// multipart) and by the JSON-only binding the own client's routes use. No
// input may throw past the binding or fault, and no decoded tree is deeper
// than the limit; failures are error texts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

// Depth of a decoded tree, walked with a stack.
size_t Depth(const nlohmann::json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> todo = {{&root, 0}};
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    if (!n->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& c : *n) todo.emplace_back(&c, d + 1);
  }
  return deepest;
}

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
  tv::bind::Source src;
  if (!tv::bind::Decode(req, &src) && src.is_tree && Depth(src.tree) > tv::bind::kMaxDepth) std::abort();
  return 0;
}
