#pragma once
// A text in double quotes as Go's strconv.Quote writes it: the relay client's
// error texts and its templates' %q must read as the Go programs' do.
#include <string>
#include <string_view>

namespace tv::text {

// " and \ behind a backslash; \a \b \f \n \r \t \v; other controls and each
// byte that is not UTF-8 as \xNN; runes that are not printable (letters,
// marks, numbers, punctuation, symbols and the blank are) as \uNNNN or
// \UNNNNNNNN; everything else as it is.
std::string GoQuote(std::string_view text);

}  // namespace tv::text
