// NTLM against the published example values: user "User", domain
// "Domain", password "Password", server challenge 0123456789abcdef, client
// challenge aa..aa, time 0, and a target info naming domain "Domain" and
// server "Server".
#include <gtest/gtest.h>

#include "lib/digest/digest.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/ntlm.h"

namespace {

namespace ntlm = tadmin::common::zel::pkg::transport::ntlm;

std::string Hex(const std::string& b) { return tv::digest::HexLower(b); }

ntlm::Challenge ExampleChallenge() {
  ntlm::Challenge c;
  c.server_challenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  // Each entry is a 2-byte type and a 2-byte length, low byte first, then UTF-16 text: 6 letters
  // make 12 bytes, hence 0x0c. The explicit lengths given to std::string keep the embedded zero
  // bytes, and four zeros end the list.
  c.target_info = std::string("\x02\x00\x0c\x00", 4) + ntlm::Utf16le("Domain") + std::string("\x01\x00\x0c\x00", 4) +
                  ntlm::Utf16le("Server") + std::string(4, '\0');
  return c;
}

TEST(Ntlm, ResponseKeyAndProofMatchTheExample) {
  // NTOWFv2 takes the password first, AuthenticateMessage below takes the user first; both are
  // strings, so the compiler will not catch a swap.
  auto key = ntlm::NTOWFv2("Password", "User", "Domain");
  ASSERT_TRUE(key) << key.error().What();
  EXPECT_EQ(Hex(*key), "0c868a403bfd7a93a3001ef22ef02e3f");

  std::array<std::uint8_t, 8> client;
  client.fill(0xaa);
  auto msg = ntlm::AuthenticateMessage(ExampleChallenge(), "User", "Password", "Domain", client, 0);
  ASSERT_TRUE(msg) << msg.error().What();
  // Reads a field through its descriptor at a given position: the length is in bytes 0 and 1, the
  // offset from the start of the message in bytes 4 and 5, low byte first. Bytes 2 and 3 are
  // passed over.
  auto field = [&](std::size_t at) {
    std::size_t len = std::uint8_t((*msg)[at]) | (std::uint8_t((*msg)[at + 1]) << 8);
    std::size_t off = std::uint8_t((*msg)[at + 4]) | (std::uint8_t((*msg)[at + 5]) << 8);
    return msg->substr(off, len);
  };
  EXPECT_EQ(msg->substr(0, 12), std::string("NTLMSSP\0\x03\0\0\0", 12));
  EXPECT_EQ(Hex(field(12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");  // LMv2
  // Only the first 16 bytes, the proof, are compared; the data it was computed over follows in the
  // same field.
  EXPECT_EQ(Hex(field(20).substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");  // NTProofStr
  EXPECT_EQ(field(28), ntlm::Utf16le("Domain"));
  EXPECT_EQ(field(36), ntlm::Utf16le("User"));
}

TEST(Ntlm, MessagesAndTheirFaults) {
  auto neg = ntlm::NegotiateMessage("DOM");
  EXPECT_EQ(neg.substr(0, 12), std::string("NTLMSSP\0\x01\0\0\0", 12));
  EXPECT_EQ(neg.substr(32), "DOM");
  EXPECT_EQ(ntlm::SplitDomainUser("DOM\\alice"), (std::pair<std::string, std::string>{"DOM", "alice"}));
  EXPECT_EQ(ntlm::SplitDomainUser("alice"), (std::pair<std::string, std::string>{"", "alice"}));

  struct Case {
    const char* name;
    std::string msg;
  };
  // 12 bytes of signature and type plus 36 zeros make 48, with an empty target info. The parser
  // accepts this, so the case built from it fails for its bounds alone: 48 + 10 = 58 is past the
  // end.
  std::string good = std::string("NTLMSSP\0\x02\0\0\0", 12) + std::string(36, '\0');
  std::string out_of_bounds = good;
  out_of_bounds[40] = 10;  // target info of 10 bytes at offset 0x30, past the end
  out_of_bounds[44] = 0x30;
  Case cases[] = {
      {"too short", "NTLMSSP"},
      {"a negotiate message", neg},
      {"target info past the end", out_of_bounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ntlm::ParseChallenge(c.msg));
  }
  EXPECT_TRUE(ntlm::ParseChallenge(good));
}

}  // namespace
