/*
 * Builds and reads the messages of an NTLM login with NTLMv2 responses. NegotiateMessage opens the
 * exchange, ParseChallenge takes apart the server's reply, and AuthenticateMessage answers it
 * using the password, a client challenge and a time stamp. Integers are little-endian, and
 * variable parts are described by length and offset fields in a fixed header, so header sizes and
 * append order must agree with the computed offsets.
 */
#include "tarnvale-admin-api/common/zel/pkg/transport/ntlm.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "lib/text/ascii_case.h"

namespace tadmin::common::zel::pkg::transport::ntlm {

using util::errors::Fail;

namespace {

constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
constexpr std::uint32_t kNegotiateOEM = 0x00000002;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNegotiateNTLM = 0x00000200;
constexpr std::uint32_t kDomainSupplied = 0x00001000;
constexpr std::uint32_t kAlwaysSign = 0x00008000;
constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kTargetInfo = 0x00800000;
constexpr std::uint32_t kNegotiate128 = 0x20000000;
constexpr std::uint32_t kNegotiate56 = 0x80000000;
constexpr std::uint16_t kAvEOL = 0;
constexpr std::uint16_t kAvTimestamp = 7;

// The closing zero byte is part of the signature, so it is copied and compared with an explicit
// length of 8.
constexpr char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

void Put16(Bytes& b, std::uint16_t v) {
  b.push_back(char(v));
  b.push_back(char(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i)));
}
void Put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(char(v >> (8 * i)));
}
std::uint16_t Get16(std::string_view b, std::size_t at) {
  // The casts stop a byte such as 0xff from being sign-extended. There is no bounds check, so
  // callers must make sure that both bytes exist.
  return std::uint16_t(std::uint8_t(b[at]) | (std::uint8_t(b[at + 1]) << 8));
}
std::uint32_t Get32(std::string_view b, std::size_t at) {
  return std::uint32_t(Get16(b, at)) | (std::uint32_t(Get16(b, at + 2)) << 16);
}
// A security buffer: length, allocated length, offset into the message.
void PutBuffer(Bytes& b, std::size_t len, std::size_t offset) {
  Put16(b, std::uint16_t(len));
  Put16(b, std::uint16_t(len));
  Put32(b, std::uint32_t(offset));
}

// MD4 lives in OpenSSL's legacy provider, loaded into a context of our own
// so that the rest of the process keeps the default algorithms only.
const EVP_MD* Md4() {
  static const EVP_MD* md = [] {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    // The default provider is named as well because loading one explicitly turns off OpenSSL's
    // automatic fallback to it in that context. The outcome, failure included, is kept for the
    // life of the process.
    if (!lib || !OSSL_PROVIDER_load(lib, "legacy") || !OSSL_PROVIDER_load(lib, "default")) return (const EVP_MD*)nullptr;
    return (const EVP_MD*)EVP_MD_fetch(lib, "MD4", nullptr);
  }();
  return md;
}

}  // namespace

Bytes Utf16le(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3 following bytes.
    // The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
    if (extra) cp = c & (0x3f >> extra);
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: 0x1F600 leaves 0xF600, which splits
      // into D83D and DE00.
      cp -= 0x10000;
      Put16(out, std::uint16_t(0xd800 + (cp >> 10)));
      Put16(out, std::uint16_t(0xdc00 + (cp & 0x3ff)));
    } else {
      Put16(out, std::uint16_t(cp));
    }
  }
  return out;
}

// Splits at the first backslash, so any later one stays in the user name. Without a backslash the
// domain is empty.
std::pair<std::string, std::string> SplitDomainUser(std::string_view name) {
  auto slash = name.find('\\');
  if (slash == std::string_view::npos) return {"", std::string(name)};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

Bytes HmacMd5(std::string_view key, std::string_view data) {
  unsigned char out[16];
  std::size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof(out), &len);
  return Bytes(reinterpret_cast<const char*>(out), len);
}

Bytes NegotiateMessage(std::string_view domain) {
  std::uint32_t flags = kNegotiateUnicode | kNegotiateOEM | kRequestTarget | kNegotiateNTLM | kAlwaysSign |
                        kExtendedSessionSecurity | kTargetInfo | kNegotiate128 | kNegotiate56;
  if (!domain.empty()) flags |= kDomainSupplied;
  Bytes m(kSignature, 8);
  Put32(m, 1);
  Put32(m, flags);
  // The fixed part is 8 + 4 + 4 + 8 + 8 = 32 bytes, so the domain starts there. It is sent as
  // plain bytes, not UTF-16.
  PutBuffer(m, domain.size(), 32);
  PutBuffer(m, 0, 32 + domain.size());
  m.append(domain);
  return m;
}

util::errors::Result<Challenge> ParseChallenge(std::string_view msg) {
  // 32 bytes reach just to the end of the server challenge at offset 24, so the reads below stay
  // inside the message.
  if (msg.size() < 32 || std::memcmp(msg.data(), kSignature, 8) != 0 || Get32(msg, 8) != 2) {
    return Fail("ntlm: not a challenge message");
  }
  Challenge c;
  c.flags = Get32(msg, 20);
  std::memcpy(c.server_challenge.data(), msg.data() + 24, 8);
  // The target info descriptor occupies bytes 40 to 47; a shorter message is accepted with empty
  // target info.
  if (msg.size() >= 48) {
    std::size_t len = Get16(msg, 40);
    std::size_t off = Get32(msg, 44);
    // Testing the offset first keeps the subtraction from wrapping. In a 100-byte message, offset
    // 90 with length 20 fails because only 10 bytes remain.
    if (off > msg.size() || len > msg.size() - off) return Fail("ntlm: challenge target info out of bounds");
    c.target_info = Bytes(msg.substr(off, len));
  }
  return c;
}

util::errors::Result<Bytes> NTOWFv2(std::string_view password, std::string_view user, std::string_view domain) {
  const EVP_MD* md4 = Md4();
  if (!md4) return Fail("ntlm: MD4 is not available");
  Bytes pw = Utf16le(password);
  unsigned char hash[16];
  unsigned int len = 0;
  if (EVP_Digest(pw.data(), pw.size(), hash, &len, md4, nullptr) != 1) return Fail("ntlm: MD4 failed");
  // Only the user name is upper-cased; the domain enters the hash as given, so its spelling
  // changes the key.
  return HmacMd5(std::string_view(reinterpret_cast<const char*>(hash), 16),
                 Utf16le(tv::text::Upper(user)) + Utf16le(domain));
}

util::errors::Result<Bytes> AuthenticateMessage(const Challenge& c, std::string_view user, std::string_view password,
                                                std::string_view domain, const std::array<std::uint8_t, 8>& client_challenge,
                                                std::uint64_t timestamp) {
  auto key = NTOWFv2(password, user, domain);
  if (!key) return Fail(key.error());
  // A time stamp in the target info is the one to answer with.
  for (std::size_t at = 0; at + 4 <= c.target_info.size();) {
    std::uint16_t id = Get16(c.target_info, at);
    std::uint16_t len = Get16(c.target_info, at + 2);
    // An entry running past the end stops the scan without an error, and the time stamp found so
    // far, or the caller's, is used.
    if (id == kAvEOL || at + 4 + len > c.target_info.size()) break;
    if (id == kAvTimestamp && len == 8) {
      timestamp = std::uint64_t(Get32(c.target_info, at + 4)) | (std::uint64_t(Get32(c.target_info, at + 8)) << 32);
    }
    at += 4 + len;
  }
  std::string_view server(reinterpret_cast<const char*>(c.server_challenge.data()), 8);
  std::string_view client(reinterpret_cast<const char*>(client_challenge.data()), 8);
  // The explicit length is needed because the literal contains zero bytes and would otherwise end
  // after two.
  Bytes blob("\x01\x01\0\0\0\0\0\0", 8);
  Put64(blob, timestamp);
  blob.append(client);
  blob.append(4, '\0');
  blob.append(c.target_info);
  blob.append(4, '\0');
  // The 16-byte proof covers the server challenge and the blob. The blob follows it in the clear
  // so that the server can compute the same value.
  Bytes nt = HmacMd5(*key, Bytes(server) + blob) + blob;
  Bytes lm = HmacMd5(*key, Bytes(server) + Bytes(client)) + Bytes(client);

  Bytes dom = Utf16le(domain), usr = Utf16le(user), ws;
  std::uint32_t flags = kNegotiateUnicode | kRequestTarget | kNegotiateNTLM | kAlwaysSign | kExtendedSessionSecurity |
                        kTargetInfo | kNegotiate128 | kNegotiate56;
  Bytes m(kSignature, 8);
  Put32(m, 3);
  // The header takes 8 + 4 + 6 * 8 + 4 = 64 bytes. With a 3-letter domain and user, each 6 bytes
  // in UTF-16, the domain is at 64, the user at 70, the LM response at 76 and the NT response at
  // 100.
  std::size_t off = 64;
  std::size_t dom_off = off, usr_off = dom_off + dom.size(), ws_off = usr_off + usr.size();
  std::size_t lm_off = ws_off + ws.size(), nt_off = lm_off + lm.size(), key_off = nt_off + nt.size();
  PutBuffer(m, lm.size(), lm_off);
  PutBuffer(m, nt.size(), nt_off);
  PutBuffer(m, dom.size(), dom_off);
  PutBuffer(m, usr.size(), usr_off);
  PutBuffer(m, ws.size(), ws_off);
  PutBuffer(m, 0, key_off);
  Put32(m, flags);
  // This order must match the offsets above; it differs from the order of the descriptors, which
  // starts with LM and NT.
  m += dom + usr + ws + lm + nt;
  return m;
}

std::uint64_t FileTimeNow() {
  // 100-nanosecond ticks since 1601-01-01.
  constexpr std::uint64_t kEpochDelta = 116444736000000000ULL;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // The clock counts from the Unix epoch, so the delta shifts it to the earlier start. One second
  // after that epoch gives 116444736010000000.
  return kEpochDelta + std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

std::array<std::uint8_t, 8> RandomClientChallenge() {
  std::array<std::uint8_t, 8> c{};
  RAND_bytes(c.data(), int(c.size()));
  return c;
}

}  // namespace tadmin::common::zel::pkg::transport::ntlm
