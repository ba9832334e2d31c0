#pragma once
// What the engine answers outside the API routes: the embedded console,
// uploaded files, and the permanent redirect to "/" for everything else.
#include <string>

#include "lib/embed/embed.h"
#include "lib/http/router.h"

namespace tadmin::router {

// Answers a request whose path names a file of the tree (content type by
// name, byte ranges; "/" and "dir/" answer their index.html; a ".gz" twin
// only when asked for by its own name) and stops the chain; otherwise the
// chain goes on.
tv::http::Handler EmbeddedConsole(const tv::embed::Tree& tree);

// 301 with Location "/".
tv::http::Handler NoRouteRedirect();

// GET and HEAD below the prefix: the file of that name in `dir`, with
// X-Content-Type-Options "nosniff". Folders are never listed or served and
// nothing outside `dir` is reached; a missing file gets the redirect.
tv::http::Handler UploadedFiles(std::string prefix, std::string dir);

}  // namespace tadmin::router
