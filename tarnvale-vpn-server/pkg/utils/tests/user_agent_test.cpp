#include "tarnvale-vpn-server/pkg/utils/user_agent.h"

#include <gtest/gtest.h>

namespace tvpn::pkg::utils {
namespace {

struct Case {
  std::string text;
  const char* os;
  const char* client;
  std::string version;
};

TEST(ParseUserAgent, Table) {
  const Case cases[] = {
      {"", "Unknown", "Unknown", ""},
      {"AnyConnect Windows 4.10.05095", "Windows", "AnyConnect", "4.10.05095"},
      {"Open AnyConnect VPN Agent v9.1", "Unknown", "AnyConnect", "9.1"},  // one "v" dropped
      {"OpenConnect-GUI vv9.1", "Unknown", "OpenConnect", ""},             // only one "v"
      {"AnyConnect Linux_64 4.10-beta", "Linux", "AnyConnect", ""},
      {"AnyConnect Linux 4.10 ", "Linux", "AnyConnect", ""},               // ends in a blank
      {"AnyConnect Android 4.10.1", "Android", "AnyConnect", "4.10.1"},    // android before linux
      {"Mozilla (Linux; Android 12) brevano 2.0", "Android", "Brevano", "2.0"},
      {"AnyConnect iPhone; Mac OS 4.9", "IOS", "AnyConnect", "4.9"},       // iphone before mac os
      {"AnyConnect Darwin_i386 4.9.00086", "MacOS", "AnyConnect", "4.9.00086"},
      {"Apple Tarnvale 1.0.", "IOS", "Tarnvale", "1.0."},                  // trailing dot allowed
      {"Windows NT anyconnect openconnect 1..2", "Windows", "AnyConnect", ""},  // double dot
      {"TARNVALE WINDOWS V3", "Windows", "Tarnvale", "3"},                 // lower-cased first
      {"curl/8.0 .5", "Unknown", "Unknown", ""},                           // leading dot
      {"agent\t5", "Unknown", "Unknown", ""},                              // only blanks split
      {"12345", "Unknown", "Unknown", "12345"},                            // no blank at all
  };
  for (const auto& c : cases) {
    auto ua = ParseUserAgent(c.text);
    EXPECT_EQ(ua.os, c.os) << c.text;
    EXPECT_EQ(ua.client, c.client) << c.text;
    EXPECT_EQ(ua.version, c.version) << c.text;
  }
}

// A backtracking matcher needs exponential time on these; the check must not.
TEST(ParseUserAgent, HundredKilobyteDigitStrings) {
  std::string digits(100 * 1024, '7');
  EXPECT_EQ(ParseUserAgent("AnyConnect " + digits + "x").version, "");
  EXPECT_EQ(ParseUserAgent("AnyConnect " + digits).version, digits);
  std::string dotted;
  for (int i = 0; i < 20000; ++i) dotted += "12345.";
  EXPECT_EQ(ParseUserAgent("AnyConnect v" + dotted + ".").version, "");
}

}  // namespace
}  // namespace tvpn::pkg::utils
