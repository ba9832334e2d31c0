#pragma once
// What the operation log keeps of a request: its body and URL with the
// secrets they carry replaced by six asterisks.
#include <string>
#include <string_view>

namespace tadmin::middleware {

inline constexpr const char* kMasked = "******";

// True for a member whose value is a secret: its key holds password,
// secret, token or apikey, or is key itself (the settings' private key),
// in any case.
bool IsSecretKey(std::string_view key);

// A JSON object or array comes back with the value of every secret member,
// at any depth, replaced by the text "******"; everything else (member
// order, spacing, numbers as written) is kept byte for byte. Any other body,
// a JSON scalar included, comes back as received.
std::string MaskBody(std::string_view body);

// The request target with the value of each "code" query parameter (the
// relay's SMS confirmation code) masked.
std::string MaskUrl(std::string_view target);

}  // namespace tadmin::middleware
