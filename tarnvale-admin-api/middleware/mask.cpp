/*
 * Builds copies of request bodies and URLs in which secret values are masked. MaskBody picks the
 * path by media type: XML is parsed and written again, YAML, TOML and MessagePack are decoded to a
 * tree and dumped as JSON, and multipart is cut at its boundary. For other types the content
 * decides: a valid JSON object or array goes to MaskJson, the rest to MaskPairs, which MaskUrl
 * uses too. The paths share no state, but all ask IsSecretKey, so a change there reaches every
 * format.
 */
#include "tarnvale-admin-api/middleware/mask.h"

#include <cctype>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "lib/bind/bind.h"
#include "lib/http/clean_path.h"
#include "lib/text/ascii_case.h"

namespace tadmin::middleware {
namespace {

using tv::text::Lower;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string token that starts at s[i] == '"'.
size_t StringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    // A backslash takes the next character with it, so the escaped quote in "a\"b" does not end
    // the token.
    if (s[j] == '\\') ++j;
    else if (s[j] == '"') return j + 1;
  }
  // An unterminated string runs to the end of the text, which keeps callers within bounds.
  return s.size();
}

// End of the value that starts at s[i]; containers are skipped whole
// without recursion, so deep nesting costs no stack.
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  // A number, true, false or null has no closing mark, so it ends at the first blank, comma or
  // closing bracket.
  if (s[i] != '{' && s[i] != '[') {
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']') ++j;
    return j;
  }
  size_t depth = 0;
  for (size_t j = i; j < s.size();) {
    const char c = s[j];
    // Strings are jumped over whole, so a bracket inside one never changes the depth: {"y":"}"}
    // ends at its last brace.
    if (c == '"') {
      j = StringEnd(s, j);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    // The decrement runs only on a closing bracket, and s[i] has already raised depth to 1, so it
    // cannot go below zero.
    if ((c == '}' || c == ']') && --depth == 0) return j + 1;
    ++j;
  }
  return s.size();
}

std::string KeyText(std::string_view token) {
  auto j = nlohmann::json::parse(token, nullptr, false);
  return j.is_string() ? j.get<std::string>() : std::string();
}

// A query key as the binding reads it: "+" is a blank, escapes decoded.
std::string QueryKey(std::string_view raw) {
  std::string plus(raw), out;
  for (char& c : plus)
    if (c == '+') c = ' ';
  // When the escapes cannot be decoded, the key is judged with only its plus signs replaced.
  return tv::http::PercentDecode(plus, out) ? out : plus;
}


// key=value pairs split at any of `seps`, with the values of secret keys
// masked; everything else byte for byte.
std::string MaskPairs(std::string_view text, std::string_view seps) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    const size_t end = text.find_first_of(seps);
    const std::string_view pair = text.substr(0, end);
    const size_t eq = pair.find('=');
    // Only the comparison uses the decoded key; the output keeps the key as sent, so Pass%77ord=y
    // becomes Pass%77ord=******. A pair without "=" has no value to hide and is copied.
    if (eq != std::string_view::npos && IsSecretKey(QueryKey(pair.substr(0, eq))))
      out.append(pair.substr(0, eq + 1)).append(kMasked);
    else
      out.append(pair);
    if (end == std::string_view::npos) break;
    // The separator found is copied itself, since `seps` may hold more than one kind.
    out.push_back(text[end]);
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string MaskJson(std::string_view body) {
  // The text is valid JSON here: one pass, copying tokens and swapping the
  // value after each secret key.
  const std::string masked = std::string("\"") + kMasked + "\"";
  std::string out;
  out.reserve(body.size());
  // Tells whether a comma is followed by a key (object) or by another value (array).
  std::vector<bool> in_object;  // the open containers, innermost last
  bool expect_key = false, mask_next = false;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (IsSpace(c) || c == ':') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == ',') {
      out.push_back(c);
      expect_key = !in_object.empty() && in_object.back();
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      out.push_back(c);
      // Valid input guarantees an open container here. A masked container is skipped whole, so its
      // brackets neither push nor pop.
      in_object.pop_back();
      expect_key = false;
      ++i;
      continue;
    }
    if (expect_key) {  // a member's key
      const size_t end = StringEnd(body, i);
      const std::string_view token = body.substr(i, end - i);
      // The flag outlives the colon and any blanks, which are copied above without touching it,
      // and is used up by the next value.
      mask_next = IsSecretKey(KeyText(token));
      out.append(token);
      expect_key = false;
      i = end;
      continue;
    }
    // Must come before the container branch, so that a secret object or array is replaced as one
    // value: {"password":[1],"a":2} becomes {"password":"******","a":2}.
    if (mask_next) {  // the value of a secret member, whatever its type
      out.append(masked);
      i = ValueEnd(body, i);
      mask_next = false;
      continue;
    }
    if (c == '{' || c == '[') {
      out.push_back(c);
      in_object.push_back(c == '{');
      expect_key = c == '{';
      ++i;
      continue;
    }
    // A plain value is copied as one token, so commas and braces inside a string are never taken
    // for structure.
    const size_t end = ValueEnd(body, i);
    out.append(body.substr(i, end - i));
    i = end;
  }
  return out;
}

// Secret members of a decoded tree, at any depth, walked with a stack.
void MaskTree(nlohmann::json& root) {
  // The stored pointers stay valid because the walk overwrites values in place and never adds or
  // removes a member or element.
  std::vector<nlohmann::json*> todo = {&root};
  while (!todo.empty()) {
    nlohmann::json* n = todo.back();
    todo.pop_back();
    if (n->is_object()) {
      for (auto it = n->begin(); it != n->end(); ++it) {
        // A masked value is not pushed: whatever was nested in it is gone.
        if (IsSecretKey(it.key())) *it = kMasked;
        else todo.push_back(&*it);
      }
    } else if (n->is_array()) {
      for (auto& e : *n) todo.push_back(&e);
    }
  }
}

std::optional<std::string> MaskXml(std::string_view body) {
  pugi::xml_document doc;
  // parse_full keeps comments, processing instructions, the declaration and the doctype, which the
  // default flags would drop from the rewritten text.
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_full)) return std::nullopt;
  std::vector<pugi::xml_node> todo = {doc};
  while (!todo.empty()) {
    pugi::xml_node n = todo.back();
    todo.pop_back();
    for (pugi::xml_attribute a : n.attributes())
      if (IsSecretKey(a.name())) a.set_value(kMasked);
    // The attributes are handled first, so a secret element still has its own secret attributes
    // masked. Its children then give way to one text node, and there is nothing left to descend
    // into.
    if (n.type() == pugi::node_element && IsSecretKey(n.name())) {
      while (n.first_child()) n.remove_child(n.first_child());
      n.append_child(pugi::node_pcdata).set_value(kMasked);
      continue;
    }
    for (pugi::xml_node c : n.children()) todo.push_back(c);
  }
  std::ostringstream out;
  // Raw format adds no indentation, and the second flag stops pugixml from adding a declaration
  // the body did not have; a parsed one is still written.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// The parameter of a header value ("; name=value", quotes taken off).
std::string ParamOf(std::string_view v, std::string_view name) {
  size_t p = 0;
  while ((p = v.find(';', p)) != std::string_view::npos) {
    ++p;
    while (p < v.size() && v[p] == ' ') ++p;
    // `name` must be given in lower case. The length test leaves room for the "=", and since the
    // match starts right after the ";" and blanks, "filename=" is not taken for "name=".
    if (v.size() - p > name.size() && Lower(v.substr(p, name.size())) == name && v[p + name.size()] == '=') {
      std::string_view val = v.substr(p + name.size() + 1);
      val = val.substr(0, val.find(';'));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return {};
}

// Text parts of a multipart body named by a secret key; file parts and
// all the framing are kept.
std::string MaskMultipart(std::string_view body, std::string_view content_type) {
  const std::string boundary = ParamOf(content_type, "boundary");
  if (boundary.empty()) return std::string(body);
  const std::string delim = "\r\n--" + boundary;
  std::string out;
  // The first boundary may open the body with no line break before it, so it is searched without
  // the leading CRLF. For boundary XY that is "--XY", four characters of the six in `delim`.
  size_t pos = body.find(delim.substr(2));
  if (pos == std::string_view::npos) return std::string(body);
  pos += delim.size() - 2;
  out.append(body.substr(0, pos));
  for (;;) {
    const size_t head_end = body.find("\r\n\r\n", pos);
    const size_t next = head_end == std::string_view::npos ? head_end : body.find(delim, head_end + 4);
    // After the closing boundary no further header block follows, so the loop ends and the tail is
    // copied below.
    if (next == std::string_view::npos) break;
    std::string_view head = body.substr(pos, head_end - pos);
    std::string name, filename;
    for (size_t line = 0; line < head.size();) {
      const size_t e = std::min(head.find("\r\n", line), head.size());
      const std::string_view h = head.substr(line, e - line);
      if (Lower(h.substr(0, 20)) == "content-disposition:") {
        // The added ";" lets ParamOf also find a parameter that stands first in the header value.
        const std::string hv = ";" + std::string(h.substr(20));
        name = ParamOf(hv, "name");
        filename = ParamOf(hv, "filename");
      }
      line = e + 2;
    }
    out.append(body.substr(pos, head_end + 4 - pos));
    if (filename.empty() && IsSecretKey(name)) out.append(kMasked);
    else out.append(body.substr(head_end + 4, next - head_end - 4));
    out.append(delim);
    pos = next + delim.size();
  }
  out.append(body.substr(pos));
  return out;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  const std::string k = Lower(key);
  // These two must match whole, or "monkey" and "roleCode" would be masked; the fragments below
  // match anywhere, as in "clientSecret".
  if (k == "key" || k == "code") return true;
  for (const char* part : {"password", "secret", "token", "apikey"})
    if (k.find(part) != std::string::npos) return true;
  return false;
}

std::string MaskBody(std::string_view body, std::string_view content_type) {
  // "application/xml; charset=utf-8" is cut to "application/xml"; with neither mark present both
  // finds give npos and the whole text is kept.
  std::string_view ct = content_type.substr(0, std::min(content_type.find(';'), content_type.find(' ')));
  const std::string type = Lower(ct);
  if (type == "application/xml" || type == "text/xml") return MaskXml(body).value_or(kMasked);
  if (type == "application/x-yaml" || type == "application/toml" || type == "application/msgpack" ||
      type == "application/x-msgpack") {
    if (body.empty()) return {};
    // The binding's own decoder, with its limits.
    tv::bind::Source src;
    if (tv::bind::Decode({"POST", std::string(ct), "", std::string(body)}, &src) || !src.is_tree) return kMasked;
    MaskTree(src.tree);
    // Decoded strings may hold invalid UTF-8, on which dump would throw by default; `replace`
    // writes a substitute character instead.
    return src.tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (type == "multipart/form-data") return MaskMultipart(body, content_type);
  size_t first = 0;
  while (first < body.size() && IsSpace(body[first])) ++first;
  // MaskJson relies on valid input, so the whole text is checked before it is called.
  if (first < body.size() && (body[first] == '{' || body[first] == '[') && nlohmann::json::accept(body))
    return MaskJson(body);
  return MaskPairs(body, "&");
}

std::string MaskUrl(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  // The "?" stays with the path, and only the text after it is split into pairs.
  return std::string(target.substr(0, q + 1)) + MaskPairs(target.substr(q + 1), "&?");
}

}  // namespace tadmin::middleware
