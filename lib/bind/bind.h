#pragma once
// Request binding: a request's query, form, multipart or typed body decoded
// into a request record, then checked by the record's rules.
//
// A request record lists its fields with
//   static constexpr const char* kTypeName = "LoginRequest";
//   template <class V, class R> static void Params(V& v, R& r) {
//     v.Text("Username", r.Username, {.json = "username", .form = "username", .binding = "required"});
//   }
// The first argument is the field's own name, which the validator texts show;
// without tags it is also the JSON and query key.
//
// Whether a key was sent: an std::optional field stays empty unless its key
// came (a JSON null counts as not sent; an empty query value as sent, with
// 0 or false).
//
// Rules (comma-separated in .binding or .validate):
//   required         text not empty, number not 0, list or file present,
//                    optional field sent
//   omitempty        the rules after it apply only to a non-zero value
//   gte=N            a number at least N
//   eq=A|eq=B        one of the texts (or numbers) listed
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tv::bind {

struct Tags {
  const char* json = nullptr;      // JSON (and MessagePack) key; default: the field name
  const char* form = nullptr;      // query and form key; default: the field name
  const char* binding = nullptr;   // rules checked by CheckParam, e.g. "required"
  const char* validate = nullptr;  // rules checked by CheckParamForRawHttp
};

// An uploaded file of a multipart body.
struct FilePart {
  std::string filename;      // as the client named it
  std::string content_type;  // the part's own header; may be empty
  std::string content;
};

struct Request {
  std::string method;        // "GET", "POST", ...
  std::string content_type;  // the header as sent; may be empty
  std::string query;         // the URL's query, without "?"
  std::string body;
};

// How member names are matched to fields.
enum class Match {
  JsonKey,               // the JSON key exactly, else without regard to case
  FieldNameAnyCase,      // the field name without regard to case (TOML)
  FieldNameLower,        // the field name in lower case, exactly (YAML)
};

// A decoded request: either a tree of values or flat text values.
struct Source {
  bool is_tree = false;
  nlohmann::json tree;
  Match match = Match::JsonKey;
  std::map<std::string, std::vector<std::string>> text;  // form, multipart or XML element texts
  bool text_by_form_tag = true;                          // false: XML, matched by field name
  std::map<std::string, std::vector<FilePart>> files;    // multipart file parts by field name
};

// Limits of every body decoder. Arrays and objects (maps, tables, XML
// elements) nest at most kMaxDepth levels, and trees are built without
// recursion over the input. YAML anchors may be used, but the copies that
// anchors and aliases make add at most kMaxYamlAliasBytes.
inline constexpr std::size_t kMaxDepth = 200;
inline constexpr std::size_t kMaxYamlAliasBytes = 1 << 20;

// Picks the decoder by method and media type and decodes; the error is the
// decoder's text.
std::optional<std::string> Decode(const Request& req, Source* out);
// The JSON decoder alone, whatever the content type says.
std::optional<std::string> DecodeJson(std::string_view body, Source* out);
// Any JSON value (MessagePack: any item) within kMaxDepth; the error is the
// decoder's text.
std::optional<std::string> ParseJson(std::string_view text, nlohmann::json* out);
std::optional<std::string> ParseMsgpack(std::string_view bytes, nlohmann::json* out);

// --- field visitors ---------------------------------------------------------

class Filler {
 public:
  explicit Filler(const Source& src) : src_(src) {}
  void Text(const char* name, std::string& v, Tags t = {});
  void Int(const char* name, int64_t& v, Tags t = {});
  void Bool(const char* name, bool& v, Tags t = {});
  void Double(const char* name, double& v, Tags t = {});
  void TextList(const char* name, std::vector<std::string>& v, Tags t = {});
  // A sub-record: a JSON object member, or, from flat text values, the
  // sub-record's own keys beside the others.
  template <class S>
  void Doc(const char* name, S& sub, Tags t = {}) {
    if (!src_.is_tree) return S::Params(*this, sub);
    const nlohmann::json* m = Member(name, t);
    if (!m || m->is_null()) return;
    if (!m->is_object()) return Fail(NotAnObject(*m, name));
    Source inner{.is_tree = true, .tree = *m, .match = src_.match};
    Filler f(inner);
    S::Params(f, sub);
    if (f.error()) Fail(*f.error());
  }
  void Int(const char* name, std::optional<int64_t>& v, Tags t = {});
  void Bool(const char* name, std::optional<bool>& v, Tags t = {});
  void Text(const char* name, std::optional<std::string>& v, Tags t = {});
  void File(const char* name, std::optional<FilePart>& v, Tags t = {});
  // The member as sent, for nested records and dates that the caller reads
  // itself; null when absent. A query or form value arrives as a text.
  void Json(const char* name, nlohmann::json& v, Tags t = {});
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool Sent(const char* name, Tags t) const;
  static std::string NotAnObject(const nlohmann::json& m, const char* name);
  const nlohmann::json* Member(const char* name, Tags t) const;
  const std::vector<std::string>* Values(const char* name, Tags t) const;
  void Fail(std::string e) {
    if (!error_) error_ = std::move(e);
  }
  const Source& src_;
  std::optional<std::string> error_;
};

class Validator {
 public:
  Validator(const char* type_name, bool use_validate_tags) : type_(type_name), validate_(use_validate_tags) {}
  void Text(const char* name, const std::string& v, Tags t = {}) { Check(name, !v.empty(), t, &v, std::nullopt); }
  void Int(const char* name, int64_t v, Tags t = {}) { Check(name, v != 0, t, nullptr, v); }
  void Bool(const char* name, bool v, Tags t = {}) { Check(name, v, t, nullptr, std::nullopt); }
  void Double(const char* name, double v, Tags t = {}) { Check(name, v != 0, t, nullptr, std::nullopt); }
  template <class S>
  void Doc(const char*, const S& sub, Tags = {}) {
    S::Params(*this, sub);
  }
  void TextList(const char* name, const std::vector<std::string>& v, Tags t = {}) {
    Check(name, !v.empty(), t, nullptr, std::nullopt);
  }
  // An optional is "required" when sent; its other rules see the value.
  void Int(const char* name, const std::optional<int64_t>& v, Tags t = {}) {
    Check(name, v.has_value(), t, nullptr, v, v.has_value() && *v != 0);
  }
  void Bool(const char* name, const std::optional<bool>& v, Tags t = {}) {
    Check(name, v.has_value(), t, nullptr, std::nullopt, v.value_or(false));
  }
  void Text(const char* name, const std::optional<std::string>& v, Tags t = {}) {
    Check(name, v.has_value(), t, v ? &*v : nullptr, std::nullopt, v.has_value() && !v->empty());
  }
  void File(const char* name, const std::optional<FilePart>& v, Tags t = {}) {
    Check(name, v.has_value(), t, nullptr, std::nullopt);
  }
  void Json(const char* name, const nlohmann::json& v, Tags t = {}) {
    Check(name, !v.is_null(), t, nullptr, std::nullopt);
  }
  // Empty when every rule holds; one line per failing field otherwise.
  const std::string& errors() const { return errors_; }

 private:
  // `present` decides "required", `non_zero` (default: present) "omitempty".
  void Check(const char* name, bool present, Tags t, const std::string* text, std::optional<int64_t> number,
             std::optional<bool> non_zero = std::nullopt);
  const char* type_;
  bool validate_;
  std::string errors_;
};

// The validator's wording for one failing field.
std::string FieldError(const char* type_name, const char* field, const char* rule);

// Decodes into r and checks its binding rules; the error is the detail text.
template <class R>
std::optional<std::string> BindRequest(R& r, const Request& req) {
  Source src;
  if (auto e = Decode(req, &src)) return e;
  Filler f(src);
  R::Params(f, r);
  if (f.error()) return f.error();
  Validator v(R::kTypeName, false);
  R::Params(v, static_cast<const R&>(r));
  if (!v.errors().empty()) return v.errors();
  return std::nullopt;
}

// The whole body as JSON, then the validate rules.
template <class R>
std::optional<std::string> BindJsonBody(R& r, std::string_view body) {
  Source src;
  if (auto e = DecodeJson(body, &src)) return e;
  Filler f(src);
  R::Params(f, r);
  if (f.error()) return f.error();
  Validator v(R::kTypeName, true);
  R::Params(v, static_cast<const R&>(r));
  if (!v.errors().empty()) return v.errors();
  return std::nullopt;
}

}  // namespace tv::bind
