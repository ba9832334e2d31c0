#pragma once
// Logical sessions the clients have used (their lsid), for endSessions and
// the $listLocalSessions stage. Safe to use from any thread.
#include "docstore/engine/engine.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace docstore::server {

class SessionRegistry {
 public:
  // Notes the command's lsid, if any.
  void Touch(const bson_t* cmd, const std::string& user);
  // endSessions: [{id: UUID}, ...]
  void End(const bson_t* cmd);
  // {_id: {id, uid}, lastUse, user: {name}} per session, oldest first.
  std::vector<Doc> List();

 private:
  struct Entry {
    Doc id;  // {id: UUID}
    std::string user;
    int64_t last_use_ms = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> sessions_;
};

}  // namespace docstore::server
