#pragma once
// What the operation log keeps of a request: its body and URL with the
// secrets they carry replaced by six asterisks.
#include <string>
#include <string_view>

namespace tadmin::middleware {

inline constexpr const char* kMasked = "******";

// True for a member whose value is a secret: its key holds password,
// secret, token or apikey, or is key itself (the settings' private key) or
// code (the relay's SMS confirmation code), in any case.
bool IsSecretKey(std::string_view key);

// The body with the value of every secret member, at any depth, replaced by
// "******", by the format the binding reads it in:
//  - a JSON object or array (whatever the media type, as the JSON-only
//    binding reads it): everything else kept byte for byte;
//  - XML: secret elements' content and secret attributes, the rest as
//    parsed and written again;
//  - YAML, TOML and MessagePack: the JSON text of what was read;
//  - multipart: the content of secret text parts, file parts kept;
//  - anything else (a form, text, no media type): secret key=value pairs,
//    byte for byte; a JSON scalar or broken JSON thus stays as received.
// An XML, YAML, TOML or MessagePack body that cannot be read is stored as
// "******" whole, as no one can tell where its secrets are.
std::string MaskBody(std::string_view body, std::string_view content_type = {});

// The request target with the value of each secret query parameter masked;
// a "?" inside the query starts pairs too.
std::string MaskUrl(std::string_view target);

}  // namespace tadmin::middleware
