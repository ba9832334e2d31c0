#pragma once
// Read-only file answers from one directory: content type by name, byte
// ranges, conditional requests. No listings: a directory answers its
// index.html, a listing when asked for, or 404. Nothing outside the directory is ever served, whether
// reached by ".." or by a symbolic link that points out of it.
#include <filesystem>
#include <string_view>

#include "lib/http/message.h"

namespace tv::http {

struct FileServeOptions {
  // A directory answers its index.html; off: every directory is not found.
  bool directories = true;
  // A directory without index.html answers an HTML list of its entries
  // (names escaped); off: 404.
  bool listings = false;
};

// Answers `req` with the file named by `rel` (decoded, "/"-separated) below `root`.
void ServeFile(const std::filesystem::path& root, std::string_view rel, const Request& req, Response& res,
               FileServeOptions options = {});

// Answers `req` with bytes held in memory under a file name: content type by
// the name (sniffed when the name says none), byte ranges as for files. The
// answer refers to `data` (Response::static_body), which must outlive it.
void ServeBytes(std::string_view name, std::string_view data, const Request& req, Response& res);

}  // namespace tv::http
