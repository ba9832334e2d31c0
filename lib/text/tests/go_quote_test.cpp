#include <gtest/gtest.h>

#include "lib/text/go_quote.h"

namespace tv::text {
namespace {

// Each `want` is what Go's strconv.Quote prints for `in`.
TEST(GoQuote, WritesWhatGoWrites) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      // As the relay client's error texts and templates quoted them.
      {"", R"("")"},
      {"remote_port", R"("remote_port")"},
      {"1.5 ", R"("1.5 ")"},
      {"-infinity", R"("-infinity")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {{"\x00\x01\x1b\x1f\x7f", 5}, R"("\x00\x01\x1b\x1f\x7f")"},
      // One former copy wrote \v and \f, the others \x0b and \x0c; none wrote \a and \b.
      {"\v\f", R"("\v\f")"},
      {"\a\b", R"("\a\b")"},
      // Printable runes stay as they are, combining marks too.
      {"\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\""},
      {"a\xCC\x81", "\"a\xCC\x81\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD written out is a rune like any other
      // Runes that do not print: spaces other than the blank, format and
      // control characters, private use, unassigned and non-characters.
      {"\xC2\xA0\xE3\x80\x80", R"("\u00a0\u3000")"},
      {"\xC2\xAD\xC2\x85", R"("\u00ad\u0085")"},
      {"\xE2\x80\x8B\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", R"("\u200b\u2028\u2029\ufeff")"},
      {"\xEE\x80\x80\xCD\xB8\xEF\xBF\xBF", R"("\ue000\u0378\uffff")"},
      {"\xF3\xB0\x80\x80\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF", R"("\U000f0000\U000e0001\U0010ffff")"},
      // Each byte that is not UTF-8 on its own: stray, overlong, surrogate,
      // above U+10FFFF, cut short.
      {"\xFF", R"("\xff")"},
      {"\xC0\x80", R"("\xc0\x80")"},
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xF0\x9F\x98", R"("\xf0\x9f\x98")"},
      {"a\xE4\xB8" "b", R"("a\xe4\xb8b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace tv::text
