#pragma once
// Read-only file answers from one directory: content type by name, byte
// ranges, conditional requests. No listings: a directory answers its
// index.html or 404. Nothing outside the directory is ever served, whether
// reached by ".." or by a symbolic link that points out of it.
#include <filesystem>
#include <string_view>

#include "lib/http/message.h"

namespace tv::http {

// Answers `req` with the file named by `rel` (decoded, "/"-separated) below `root`.
void ServeFile(const std::filesystem::path& root, std::string_view rel, const Request& req,
               Response& res);

}  // namespace tv::http
