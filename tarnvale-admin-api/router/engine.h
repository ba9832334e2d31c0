#pragma once
// The admin program's HTTP engine: cross-origin layer on every request, the
// route table, then the embedded console, the uploaded files and the
// redirect to "/" for whatever matches nothing (a known path with another
// method included).
#include <memory>
#include <string>

#include "lib/embed/embed.h"
#include "lib/http/router.h"
#include "tarnvale-admin-api/router/route_table.h"

namespace tadmin::router {

struct EngineOptions {
  const tv::embed::Tree* console = nullptr;  // the embedded console
  std::string upload_prefix;                 // UPLOAD_FILE_URL_PREFIX
  std::string upload_dir;                    // UPLOAD_FILE_PATH
  tv::http::Handler token_check;             // first step of every group
};

std::shared_ptr<tv::http::Router> NewEngine(const RouteTable& table, const EngineOptions& options);

}  // namespace tadmin::router
