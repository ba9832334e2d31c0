#include "lib/resp/envelope.h"

#include <chrono>

namespace tv::resp {

namespace {

// Outside strings JSON has no "<", ">" or "&", so a plain replace is exact.
std::string EscapeHtml(std::string s) {
  if (s.find_first_of("<>&") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string Dump(const nlohmann::ordered_json& v) {
  return EscapeHtml(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
std::string Dump(const nlohmann::json& v) {
  return EscapeHtml(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Envelope(bool success, int code, std::string_view message, const nlohmann::ordered_json& result,
                     int64_t timestamp_ms, std::optional<int64_t> total) {
  // The members in sorted order, as the object's dump writes them; the result
  // is dumped where it stands rather than copied into the object first (a
  // whole list is large).
  std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":";
  out += Dump(nlohmann::ordered_json(std::string(message)));
  out += ",\"result\":";
  out += Dump(result);
  out += success ? ",\"success\":true" : ",\"success\":false";
  out += ",\"timestamp\":" + std::to_string(timestamp_ms);
  if (total) out += ",\"total\":" + std::to_string(*total);
  out += '}';
  return out;
}

std::string OkBody(const nlohmann::ordered_json& result, int64_t timestamp_ms) {
  return Envelope(true, kCodeOk, "OK", result, timestamp_ms);
}

std::string ErrorBody(const std::map<int, std::string>& codes, int code, std::string_view detail,
                      int64_t timestamp_ms) {
  auto it = codes.find(code);
  std::string message = it == codes.end() ? std::string() : it->second;
  message += ": ";
  message += detail;
  return Envelope(false, code, message, nullptr, timestamp_ms);
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tv::resp
