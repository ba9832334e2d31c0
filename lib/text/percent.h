#pragma once
// Percent-encoding (%XX, upper-case digits) of a text for one place in a URL.
// The places keep different sets of bytes, so each call names its set.
#include <string>
#include <string_view>

namespace tv::text {

enum class PercentSet {
  // Only the unreserved characters stay (A-Z a-z 0-9 - . _ ~): the user and
  // password of a MongoDB URI.
  kUnreserved,
  // The unreserved ones and $ & + , / : ; = @ stay: a path, as Go's
  // URL.EscapedPath writes it for a Location header.
  kPath,
  // The unreserved ones stay and a blank becomes "+": form values and the
  // client credentials of a token request, as Go's url.QueryEscape writes them.
  kForm,
};

std::string PercentEncode(std::string_view text, PercentSet set);

}  // namespace tv::text
