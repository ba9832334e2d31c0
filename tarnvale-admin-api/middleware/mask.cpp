#include "tarnvale-admin-api/middleware/mask.h"

#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/clean_path.h"

namespace tadmin::middleware {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string token that starts at s[i] == '"'.
size_t StringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') ++j;
    else if (s[j] == '"') return j + 1;
  }
  return s.size();
}

// End of the value that starts at s[i]; containers are skipped whole
// without recursion, so deep nesting costs no stack.
size_t ValueEnd(std::string_view s, size_t i) {
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] != '{' && s[i] != '[') {
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']') ++j;
    return j;
  }
  size_t depth = 0;
  for (size_t j = i; j < s.size();) {
    const char c = s[j];
    if (c == '"') {
      j = StringEnd(s, j);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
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
  return tv::http::PercentDecode(plus, out) ? out : plus;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  const std::string k = Lower(key);
  if (k == "key") return true;
  for (const char* part : {"password", "secret", "token", "apikey"})
    if (k.find(part) != std::string::npos) return true;
  return false;
}

std::string MaskBody(std::string_view body) {
  size_t first = 0;
  while (first < body.size() && IsSpace(body[first])) ++first;
  if (first == body.size() || (body[first] != '{' && body[first] != '[')) return std::string(body);
  if (!nlohmann::json::accept(body)) return std::string(body);

  // The text is valid JSON from here on: one pass, copying tokens and
  // swapping the value after each secret key.
  const std::string masked = std::string("\"") + kMasked + "\"";
  std::string out;
  out.reserve(body.size());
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
      in_object.pop_back();
      expect_key = false;
      ++i;
      continue;
    }
    if (expect_key) {  // a member's key
      const size_t end = StringEnd(body, i);
      const std::string_view token = body.substr(i, end - i);
      mask_next = IsSecretKey(KeyText(token));
      out.append(token);
      expect_key = false;
      i = end;
      continue;
    }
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
    const size_t end = ValueEnd(body, i);
    out.append(body.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string MaskUrl(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  for (bool first = true;; first = false) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && Lower(QueryKey(pair.substr(0, eq))) == "code")
      out.append(pair.substr(0, eq + 1)).append(kMasked);
    else
      out.append(pair);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace tadmin::middleware
