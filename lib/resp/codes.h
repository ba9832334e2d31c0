#pragma once
// The response codes of the JSON envelope, one name each, and the texts of
// those both programs answer with.
#include <map>
#include <string>

namespace tv::resp {

inline constexpr int kCodeOk = 200;
inline constexpr int kCodeParam = 10000;
inline constexpr int kCodeDatabase = 20000;
inline constexpr int kCodeNoAccess = 40000;
inline constexpr int kCodeUnauthorized = 510;
inline constexpr int kCodeLoginFailed = 500;

// The codes both programs answer with, and their texts.
const std::map<int, std::string>& CommonCodes();

}  // namespace tv::resp
