// tarnvale-docstore: settings, store, listener, run.
#include "docstore/main/docstore_options.h"
#include "docstore/server/docstore_server.h"
#include "docstore/server/scram.h"
#include "docstore/storage/document_store.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

int Fail(const std::string& line) {
  std::fprintf(stderr, "tarnvale-docstore: %s\n", line.c_str());
  return 1;
}

// Creates the user, or replaces its keys when the password changed.
docstore::Result<void> EnsureUser(docstore::storage::DocumentStore& store, const std::string& name,
                                  const std::string& password) {
  auto users = store.AllUsers();
  if (!users) return std::unexpected(users.error());
  for (const auto& u : *users) {
    if (u.name == name && docstore::server::PasswordMatches(u, password)) return {};
  }
  if (auto r = store.Begin(); !r) return r;
  if (auto r = store.PutUser(docstore::server::DeriveUser(name, password)); !r) {
    store.Rollback();
    return r;
  }
  return store.Commit();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = docstore::main::ParseOptions(args);
  if (!opts) return Fail(opts.error() + " (see --help)");
  if (opts->help) {
    std::printf("%s\n", docstore::main::Usage().c_str());
    return 0;
  }
  // The data files hold every document and the login keys: owner only, as mongod makes them.
  umask(077);
  // Each client and each cursor's read snapshot holds descriptors: take what the system allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  auto store = docstore::storage::DocumentStore::Open(opts->dbpath);
  if (!store) return Fail(store.error().message);
  if (opts->user) {
    if (auto r = EnsureUser(**store, *opts->user, opts->password); !r) return Fail(r.error().message);
  }
  auto users = (*store)->AllUsers();
  if (!users) return Fail(users.error().message);

  docstore::server::ListenSettings listen;
  listen.bind_ip = opts->bind_ip;
  listen.port = opts->port;
  listen.max_connections = opts->max_connections;
  auto server = docstore::server::DocstoreServer::Create(listen, std::move(*store), std::move(*users));
  if (!server) return Fail(server.error().message);
  std::printf("tarnvale-docstore ready: waiting for connections on %s:%u\n", opts->bind_ip.c_str(),
              static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  (*server)->Run();
  return 0;
}
