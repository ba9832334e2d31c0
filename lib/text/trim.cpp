/*
 * Finds the outermost characters that are not in the given set and returns a view between them.
 * Nothing is copied, so a result lives only as long as the caller's text.
 */
#include "lib/text/trim.h"

namespace tv::text {

std::string_view Trim(std::string_view s, std::string_view chars) {
  const std::size_t begin = s.find_first_not_of(chars);
  // An empty text, or one made up of trimmed characters only, gives an empty view at the end of s.
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  const std::size_t begin = s.find_first_not_of(chars);
  return s.substr(begin == std::string_view::npos ? s.size() : begin);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const std::size_t last = s.find_last_not_of(chars);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

}  // namespace tv::text
