/*
 * Picks the bytes that Boost.URL leaves as they are for each set and has it escape the rest; kForm
 * keeps the same bytes as kUnreserved and differs only in how it writes a blank.
 */
#include "lib/text/percent.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace tv::text {
namespace {

namespace urls = boost::urls;

constexpr urls::grammar::lut_chars kPathChars = urls::unreserved_chars + urls::grammar::lut_chars("$&+,/:;=@");

}  // namespace

std::string PercentEncode(std::string_view text, PercentSet set) {
  switch (set) {
    case PercentSet::kUnreserved: return urls::encode(text, urls::unreserved_chars);
    case PercentSet::kPath: return urls::encode(text, kPathChars);
    case PercentSet::kForm:
      return urls::encode(text, urls::unreserved_chars, urls::encoding_opts(/*space_as_plus=*/true));
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

}  // namespace tv::text
