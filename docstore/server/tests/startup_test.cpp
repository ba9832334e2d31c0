// Start-up failures end the program with status 1 and one line of reason.
#include "lib/testkit/docstore_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace docstore::testing {
namespace {

using tv::testkit::DocstoreProcess;
using tv::testkit::RunDocstoreToExit;

// Counts newline characters, so a last line without one is not counted. The expected 1 thus also
// requires the reason to end with a newline.
int CountLines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

TEST(Startup, UnusablePortOrFolderExitsWithOneLine) {
  // A port held by another socket.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads back
  // which. The socket stays open until all cases have run, which keeps that port taken.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string busy_port = std::to_string(ntohs(addr.sin_port));

  // This server stays up for the whole test: its folder serves the "is in use" case, and its data
  // file is the one whose permissions are checked at the end.
  auto running = DocstoreProcess::Start();
  ASSERT_TRUE(running) << running.error();
  auto dir = std::filesystem::temp_directory_path() / ("tv-docstore-start-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string a_file = (dir / "file").string();
  // An empty ordinary file, for the case where --dbpath names something that exists but is no
  // folder.
  FILE* f = fopen(a_file.c_str(), "w");
  fclose(f);

  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--dbpath", dir.string(), "--port", busy_port}, "cannot listen on 127.0.0.1:"},
      {{"--dbpath", (dir / "missing").string(), "--port", "0"}, "not found"},
      {{"--dbpath", a_file, "--port", "0"}, "is not a folder"},
      // The folder of a running server is locked.
      {{"--dbpath", (*running)->DbPath(), "--port", "0"}, "is in use"},
      {{"--dbpath", dir.string(), "--bind_ip", "not-an-address", "--port", "0"}, "cannot listen on not-an-address"},
      {{"--port", "0"}, "--dbpath is required"},
      {{"--dbpath", dir.string(), "--user", "admin"}, "--user and --password-file go together"},
      // Every address of a list must be usable.
      {{"--dbpath", dir.string(), "--bind_ip", "127.0.0.1,bogus", "--port", "0"}, "cannot listen on bogus:0"},
  };
  for (const auto& c : cases) {
    // Each case runs the program to its end and checks three things: status 1, the expected
    // reason, and nothing printed beyond that one line.
    auto r = RunDocstoreToExit(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.reason << ": " << r.output;
    EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
    EXPECT_EQ(CountLines(r.output), 1) << r.output;
  }
  close(fd);
  std::filesystem::remove_all(dir);

  // The data files hold documents and login keys: readable by the owner only.
  namespace fs = std::filesystem;
  auto mode = fs::status((*running)->DbPath() + "/docstore.sqlite3").permissions();
  // The mask drops the owner's bits, so one read, write or execute bit for group or others is
  // enough to fail: 0600 passes, 0640 does not.
  EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

}  // namespace
}  // namespace docstore::testing
