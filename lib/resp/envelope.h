#pragma once
// The JSON answer envelope both programs send.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/resp/codes.h"

namespace tv::resp {

inline constexpr const char* kContentType = "application/json; charset=utf-8";

// JSON text as the programs write it: invalid UTF-8 becomes U+FFFD instead
// of failing, and "<", ">" and "&" are written as \u003c, \u003e, \u0026.
std::string Dump(const nlohmann::ordered_json& v);
std::string Dump(const nlohmann::json& v);

// The envelope with its keys in sorted order: code, message, result,
// success, timestamp (and total for counted lists).
std::string Envelope(bool success, int code, std::string_view message, const nlohmann::ordered_json& result,
                     int64_t timestamp_ms, std::optional<int64_t> total = std::nullopt);

// Success: code 200, "OK", the result.
std::string OkBody(const nlohmann::ordered_json& result, int64_t timestamp_ms);
// Error: the code's text, ": " and the detail; result null. A code the table
// lacks contributes an empty text.
std::string ErrorBody(const std::map<int, std::string>& codes, int code, std::string_view detail,
                      int64_t timestamp_ms);

int64_t NowMs();

}  // namespace tv::resp
