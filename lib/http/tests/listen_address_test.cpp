#include "lib/http/listen_address.h"

#include <gtest/gtest.h>

namespace tv::http {
namespace {

TEST(ListenAddress, HostAndPort) {
  const struct {
    std::string_view text;
    std::string host;
    std::optional<std::uint16_t> port;
  } ok[] = {
      {":443", "", 443},
      {"0.0.0.0:8080", "0.0.0.0", 8080},
      {"[::1]:443", "::1", 443},
      {"::1:443", "::1", 443},  // the last colon splits
      {"gw.example:0", "gw.example", 0},
      {"127.0.0.1:", "127.0.0.1", std::nullopt},
      {": 65535", "", 65535},
      {":+80", "", 80},
  };
  for (const auto& c : ok) {
    auto got = ParseListenAddress(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
  const struct {
    std::string_view text;
    ListenAddressError error;
  } bad[] = {
      {"443", ListenAddressError::kNoPort},
      {"", ListenAddressError::kNoPort},
      {":65536", ListenAddressError::kBadPort},
      {":-1", ListenAddressError::kBadPort},
      {":80 ", ListenAddressError::kBadPort},
      {":0x50", ListenAddressError::kBadPort},
      {":https", ListenAddressError::kBadPort},
      {":99999999999999999999", ListenAddressError::kBadPort},
      {std::string_view(":80\0 1", 6), ListenAddressError::kBadPort},
  };
  for (const auto& c : bad) {
    auto got = ParseListenAddress(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tv::http
