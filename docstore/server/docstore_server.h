#pragma once
// The listener: one coroutine per connection on a few I/O threads, data
// commands handed to the single storage thread and awaited.
#include "docstore/engine/engine.h"
#include "docstore/storage/document_store.h"
#include "docstore/storage/user_record.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace docstore::server {

struct ListenSettings {
  std::string bind_ip = "127.0.0.1";
  uint16_t port = 27017;  // 0 picks a free port
  int io_threads = 2;
  int reader_threads = 4;
  // Client connections served at once; more are refused with a line.
  int max_connections = 1000;
  // Bytes that all connections together may hold in messages still being
  // received; a read that would pass it waits.
  size_t read_budget = size_t{256} << 20;
  // Test hook, run on each parsed command before it is answered.
  std::function<void(const tv::bson::Document* command)> before_command;
};

class DocstoreServer {
 public:
  // Binds the port; fails with a one-line reason.
  static Result<std::unique_ptr<DocstoreServer>> Create(const ListenSettings& settings,
                                                        std::unique_ptr<storage::DocumentStore> store,
                                                        std::vector<storage::UserRecord> users);
  ~DocstoreServer();
  uint16_t Port() const;
  // Serves until SIGINT or SIGTERM, or until Stop.
  void Run();
  // Ends Run from another thread.
  void Stop();

 private:
  struct Impl;
  explicit DocstoreServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace docstore::server
