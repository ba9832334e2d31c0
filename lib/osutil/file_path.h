#pragma once
// File paths as both programs' settings name them, and directory creation
// with the error texts their start-up lines show.
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace tv::osutil {

// Lexical clean: collapses separators, resolves "." and ".."; "" gives ".".
std::string CleanPath(std::string_view path);
// A name starting with "/" still lands below the directory.
std::string JoinPath(std::string_view dir, std::string_view name);
// The cleaned directory part; "." when there is none.
std::string DirOf(const std::string& path);

// Creates path and its missing parents with `mode` (before the umask); an
// existing directory is fine. The error reads "mkdir <path>: <reason>".
std::expected<void, std::string> MkdirAll(const std::string& path, mode_t mode);

}  // namespace tv::osutil
