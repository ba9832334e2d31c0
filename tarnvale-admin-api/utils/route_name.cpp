/*
 * Swaps the separators in a copy after dropping one slash: "//a:b" gives "-a@b".
 */
#include "tarnvale-admin-api/utils/route_name.h"

namespace tadmin::utils {

std::string UrlToRouteName(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string out(path);
  for (char& ch : out) {
    if (ch == '/') ch = '-';
    else if (ch == ':') ch = '@';
  }
  return out;
}

}  // namespace tadmin::utils
