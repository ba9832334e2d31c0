#include <gtest/gtest.h>

#include "lib/text/percent.h"

namespace tv::text {
namespace {

// Each row is what Go's url package writes for the same place: userinfo as
// the MongoDB drivers take it, EscapedPath for a path, QueryEscape for a form.
TEST(PercentEncode, EachSetKeepsItsOwnCharacters) {
  using enum PercentSet;
  const struct {
    std::string_view in;
    PercentSet set;
    std::string_view want;
  } cases[] = {
      {"-._~AZaz09", kUnreserved, "-._~AZaz09"},
      {"-._~AZaz09", kPath, "-._~AZaz09"},
      {"-._~AZaz09", kForm, "-._~AZaz09"},
      {"p@ss:w/rd", kUnreserved, "p%40ss%3Aw%2Frd"},
      {"p@ss:w/rd?#%", kUnreserved, "p%40ss%3Aw%2Frd%3F%23%25"},
      {"a b@c", kUnreserved, "a%20b%40c"},
      {"!'()*$&+,/:;=@?#[]", kUnreserved, "%21%27%28%29%2A%24%26%2B%2C%2F%3A%3B%3D%40%3F%23%5B%5D"},
      {"/upload/a b/", kPath, "/upload/a%20b/"},
      {"!'()*$&+,/:;=@?#[]", kPath, "%21%27%28%29%2A$&+,/:;=@%3F%23%5B%5D"},
      {"my id", kForm, "my+id"},
      {"s&cret", kForm, "s%26cret"},
      {"a+b c%", kForm, "a%2Bb+c%25"},
      {"!'()*$&+,/:;=@?#[]", kForm, "%21%27%28%29%2A%24%26%2B%2C%2F%3A%3B%3D%40%3F%23%5B%5D"},
      // Bytes above ASCII are escaped one by one, whatever the locale.
      {"\xC3\xA9", kUnreserved, "%C3%A9"},
      {{"\x00\xFF", 2}, kPath, "%00%FF"},
      {"\xC3\xA9 ", kForm, "%C3%A9+"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.set), c.want) << c.in << " / " << int(c.set);
}

}  // namespace
}  // namespace tv::text
