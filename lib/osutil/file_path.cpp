/*
 * Cleans and joins paths as plain text, without asking the file system, and creates chains of
 * directories. CleanPath tidies what joining and splitting produce. MkdirAll climbs with DirOf
 * until it meets a path that exists, then creates the missing levels on the way back down.
 */
#include "lib/osutil/file_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tv::osutil {

// Lexical path clean: collapses separators, resolves "." and "..".
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it, stays when there is none ("a/../../b" gives "../b"),
      // and is dropped at the root ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// A file name starting with "/" still lands below the directory.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!joined.empty() && !name.empty()) joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

// Creates path and its missing parents; an existing directory is fine.
std::expected<void, std::string> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR)));
  }
  std::string parent = DirOf(path);
  // DirOf gives "." for "." and "/" for "/", which ends the recursion.
  if (parent != path) {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, since the second stat may overwrite errno. A directory that someone else made
    // in the meantime counts as success.
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fmt::format("mkdir {}: {}", path, std::strerror(err)));
  }
  return {};
}

}  // namespace tv::osutil
