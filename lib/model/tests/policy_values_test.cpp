// The readings of a policy's values that both programs share: the gateway
// applies what these accept, and the admin program refuses the rest.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/model/policy_values.h"

namespace tv::model {
namespace {

using namespace std::string_view_literals;

TEST(ParseCidr4, NetworkWithHostBitsCleared) {
  struct Case {
    std::string_view in;
    std::optional<std::pair<uint32_t, uint32_t>> out;  // addr, mask
  } cases[] = {
      {"203.0.113.5/32", {{0xCB007105, 0xFFFFFFFF}}},
      {"203.0.113.5/24", {{0xCB007100, 0xFFFFFF00}}},
      {"0.0.0.0/0", {{0, 0}}},
      {"198.51.100.7/0", {{0, 0}}},
      {"203.0.113.5", std::nullopt},      // an address without its prefix
      {"203.0.113.0/33", std::nullopt},
      {"203.0.113.0/-1", std::nullopt},
      {"203.0.113.0/+8", std::nullopt},
      {"203.0.113.0/", std::nullopt},
      {"203.0.113.0/24 ", std::nullopt},
      {"300.1.2.3/8", std::nullopt},
      {"203.0.113/24", std::nullopt},
      {"2001:db8::/32", std::nullopt},
      {"intra.example.com", std::nullopt},
      {"203.0.113.5\0x/24"sv, std::nullopt},  // what C sees is not the whole text
  };
  for (const auto& c : cases) {
    auto n = ParseCidr4(c.in);
    // This has to be an ASSERT: if a text were accepted against expectation, the next line would
    // dereference an empty optional.
    ASSERT_EQ(n.has_value(), c.out.has_value()) << c.in;
    if (n) EXPECT_EQ(std::make_pair(n->addr, n->mask), *c.out) << c.in;
  }
}

// The last row needs its sv suffix. A plain literal would be cut at the NUL when converted to
// string_view, leaving a valid address that the reader rightly accepts.
TEST(DottedIpv4, ExactDottedFormOnly) {
  struct Case {
    std::string_view in;
    std::optional<uint32_t> out;
  } cases[] = {
      {"198.51.100.53", 0xC6336435}, {"0.0.0.0", 0},           {"198.51.100.053", std::nullopt},
      {" 198.51.100.53", std::nullopt}, {"198.51.100", std::nullopt}, {"198.51.100.53/32", std::nullopt},
      {"not-an-ip", std::nullopt},   {"", std::nullopt},       {"198.51.100.53\0"sv, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DottedIpv4(c.in), c.out) << c.in;
}

TEST(ValidateDomain, WholeNamesOnly) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"example.com", true},         {"a.b-c.example.travel", true}, {"x1.io", true},
      {"localhost", false},          {"*.example.com", false},      {"-a.example.com", false},
      {"example.c0m", false},        {"example.c", false},          {"a..com", false},
      {"example.com.", false},       {"10.1.0.0/16", false},        {"10.1.2.3", false},
      {"ex ample.com", false},       {"example.abcdefghijklmnopqrs", false},
      {"example.abcdefghijklmnopqr", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateDomain(c.in), c.ok) << c.in;
  // A label may have 63 characters at most, so these two names lie on either side of the limit.
  EXPECT_TRUE(ValidateDomain(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(ValidateDomain(std::string(64, 'a') + ".com"));
}

}  // namespace
}  // namespace tv::model
