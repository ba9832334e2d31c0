#pragma once
// Files compiled into a program: a read-only tree of paths and bytes, made
// at build time from a directory by tv_embed_directory (cmake/TarnvaleHelpers.cmake).
#include <cstddef>
#include <span>
#include <string_view>

namespace tv::embed {

struct File {
  std::string_view path;  // "/"-separated, relative to the embedded directory: "assets/app.js"
  std::string_view data;
};

class Tree {
 public:
  // `files` sorted by path in byte order, as the generator writes them.
  constexpr explicit Tree(std::span<const File> files) : files_(files) {}

  // The file at exactly this relative path, or null.
  const File* Find(std::string_view path) const;
  // True when some file lies below "path/" ("" is the root).
  bool IsDir(std::string_view path) const;
  std::span<const File> Files() const { return files_; }

 private:
  std::span<const File> files_;
};

}  // namespace tv::embed
